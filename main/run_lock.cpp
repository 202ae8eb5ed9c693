#include "main/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "main/print_notice.h"

namespace {

// /run is a memory file system that only root writes, so it works on a read-only root and
// no ordinary user can take the lock first. Where there is none, the device node itself
// serves: it is just as much root's, and it is what the lock protects.
constexpr const char* kLockFile = MTD_UPDATE_SYSTEM_ROOT "/run/mtd-update.lock";
constexpr const char* kDeviceNode = MTD_UPDATE_SYSTEM_ROOT "/dev/mtd5";

// Waits for an exclusive lock on `fd`; the lock goes with the last close. Tools started
// later do not inherit the descriptor, so one that hangs on cannot keep the lock.
bool lock(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

int open_and_lock(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  if (lock(fd)) return fd;
  close(fd);
  return -1;
}

}  // namespace

Run_Lock::Run_Lock() {
  fd_ = open_and_lock(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (fd_ >= 0) return;
  const int lock_file_error = errno;
  fd_ = open_and_lock(kDeviceNode, O_RDONLY);
  if (fd_ >= 0) return;
  print_reason(std::string("cannot lock ") + kLockFile + " (" + std::strerror(lock_file_error) +
               ") nor " + kDeviceNode + " (" + std::strerror(errno) +
               "); going on without a lock");
}

Run_Lock::~Run_Lock() {
  if (fd_ >= 0) close(fd_);
}
