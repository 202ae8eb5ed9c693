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

bool lock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Takes an exclusive lock on `fd`, waiting for it when another holds it. That wait is said
// first: a run that hangs in silence looks like one that hangs for good.
bool lock_or_wait(int fd, const char* path) {
  if (lock(fd, LOCK_EX | LOCK_NB)) return true;
  if (errno != EWOULDBLOCK) return false;
  print_reason(std::string("waiting for ") + path +
               ": another update, or a tool it started, still holds it");
  return lock(fd, LOCK_EX);
}

int open_and_lock(const char* path, int flags) {
  // Not close-on-exec: the lock goes with the last close of this open file, so every tool
  // the run starts holds it too. A tool left running when the updater is killed, such as a
  // nandwrite still programming, keeps the next updater waiting until it ends.
  const int fd = open(path, flags | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  if (lock_or_wait(fd, path)) return fd;
  const int error = errno;
  close(fd);
  errno = error;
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
