#include "update/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "device/mtd_geometry.h"
#include "update/print_notice.h"

namespace {

// /run is a memory file system that only root writes, so it works on a read-only root and
// no ordinary user can take the lock first. Where there is none, the device node itself
// serves: it is just as much root's, and it is what the lock protects.
constexpr const char* kLockFile = "/run/mtd-update.lock";

bool lock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Takes an exclusive lock on `fd`, waiting for it when another holds it. That wait is said
// first: a run that hangs in silence looks like one that hangs for good.
bool lock_or_wait(int fd, const std::string& path) {
  if (lock(fd, LOCK_EX | LOCK_NB)) return true;
  if (errno != EWOULDBLOCK) return false;
  print_reason("waiting for " + path + ": another update, or a tool it started, still holds it");
  return lock(fd, LOCK_EX);
}

// The file at `path`, opened with `flags` and locked; none, with errno telling why, when it
// cannot be both.
File_Descriptor open_and_lock(const std::string& path, int flags) {
  // Not close-on-exec: the lock goes with the last close of this open file, so every tool
  // the run starts holds it too. A tool left running when the updater is killed, such as a
  // nandwrite still programming, keeps the next updater waiting until it ends.
  File_Descriptor file(open(path.c_str(), flags | O_NOCTTY, 0600));
  if (!file || lock_or_wait(file.get(), path)) return file;
  const int error = errno;
  file = File_Descriptor();
  errno = error;
  return file;
}

}  // namespace

Run_Lock::Run_Lock(const std::string& system_root)
    : file_(open_and_lock(system_root + kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW)) {
  if (file_) return;
  const int lock_file_error = errno;
  const std::string device_node = system_root + firmware_device();
  file_ = open_and_lock(device_node, O_RDONLY);
  if (file_) return;
  print_reason("cannot lock " + system_root + kLockFile + " (" + std::strerror(lock_file_error) +
               ") nor " + device_node + " (" + std::strerror(errno) + "); going on without a lock");
}
