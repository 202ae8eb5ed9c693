#include "sys/regular_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Missing from <linux/magic.h>; the kernel defines them in the file systems' own sources.
constexpr std::uint32_t kConfigfsMagic = 0x62656570;
constexpr std::uint32_t kMqueueMagic = 0x19800202;

// O_NONBLOCK: opening a FIFO without a writer would wait for one, and a device may wait for
// its carrier. O_NOCTTY: a terminal must not become ours. What was opened is checked
// afterwards, on the descriptor, so it cannot be swapped between the check and the read.
File_Descriptor open_without_waiting(const std::string& path) {
  return File_Descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

Problem reason(const std::string& name, const char* what) {
  return Problem(name + " " + what + " (" + std::strerror(errno) + ")");
}

// What an open regular file refuses as an image; `info` is what fstat said of it.
Problem stored_file_refusal(const File_Descriptor& file, const std::string& path,
                            struct stat& info) {
  struct statfs file_system {};
  if (fstat(file.get(), &info) != 0 || fstatfs(file.get(), &file_system) != 0) {
    return Problem("cannot inspect " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return Problem("not a regular file: " + path);
  // f_type is a signed word of the machine's size, and magic numbers are 32 bits: on a
  // 32-bit machine one with the top bit set comes out negative.
  const std::string kernel =
      kernel_file_system_name(static_cast<std::uint32_t>(file_system.f_type));
  if (!kernel.empty()) return Problem("not stored data: " + path + " is on " + kernel);
  // An empty image writes nothing; and a size of 0 is how most files that the kernel makes
  // up as they are read show themselves, also on a file system not named here.
  if (info.st_size == 0) return Problem("not stored data: " + path + " is empty");
  return {};
}

}  // namespace

bool write_all(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

File_Descriptor::~File_Descriptor() {
  if (fd_ >= 0) close(fd_);
}

File_Descriptor::File_Descriptor(File_Descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

File_Descriptor& File_Descriptor::operator=(File_Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Problem read_regular_file(const std::string& path, const std::string& name, std::size_t max_size,
                          std::string* content) {
  const File_Descriptor file = open_without_waiting(path);
  if (!file) {
    if (errno == ENOENT) return {Problem_Code::kMissing, name + " is missing"};
    return reason(name, "cannot be opened");
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Problem(name + " is not a regular file");
  }
  // The size fstat reports may change while reading: only what read returns counts, and
  // one byte past the bound is enough to know the file is too large.
  std::string bytes(max_size + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = read(file.get(), &bytes[filled], bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return reason(name, "cannot be read");
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_size) {
    return Problem(name + " is larger than " + std::to_string(max_size) + " bytes");
  }
  bytes.resize(filled);
  *content = std::move(bytes);
  return {};
}

Problem read_regular_file(const std::string& path, std::size_t max_size, std::string* content) {
  return read_regular_file(path, path, max_size, content);
}

Problem open_stored_file(const std::string& path, File_Descriptor* file, std::uint64_t* size) {
  // Looked at before it is opened: opening a device can act on it (a watchdog starts
  // counting, a tape rewinds, a modem line goes up).
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Problem("no such file: " + path);
    return Problem("cannot reach " + path + ": " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) return Problem("not a regular file: " + path);
  // In case something else stands there by now; everything after is judged on what was
  // opened.
  File_Descriptor opened = open_without_waiting(path);
  if (!opened) return Problem("cannot open " + path + ": " + std::strerror(errno));
  struct stat opened_info {};
  if (Problem refusal = stored_file_refusal(opened, path, opened_info)) return refusal;
  // A regular file it is: reads may block as any file's do, and a file system that took
  // O_NONBLOCK to heart could otherwise cut a read short.
  fcntl(opened.get(), F_SETFL, fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
  *file = std::move(opened);
  *size = static_cast<std::uint64_t>(opened_info.st_size);
  return {};
}

// The rule: an image is data somebody stored, so it must lie on a file system that keeps
// what is written to it (disk, flash, network, memory such as tmpfs and ramfs, or FUSE,
// whose daemon keeps it, as for NTFS and exFAT sticks). The file systems below keep no
// file: each shows the kernel's state or is an interface to it, and makes a file's content
// up as it is read. Their sizes say nothing (0, or a page), and a read may never end
// (tracefs trace_pipe, /proc/kmsg) or give something new each time. The kernel fixes each
// file system's magic number, so the list cannot be fooled by a mount point's name.
std::string kernel_file_system_name(std::uint32_t magic) {
  switch (magic) {
    case PROC_SUPER_MAGIC: return "procfs";
    case SYSFS_MAGIC: return "sysfs";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    case SELINUX_MAGIC: return "selinuxfs";
    case SMACK_MAGIC: return "smackfs";
    case CGROUP_SUPER_MAGIC: return "cgroup";
    case CGROUP2_SUPER_MAGIC: return "cgroup2";
    case BPF_FS_MAGIC: return "bpf";
    case kConfigfsMagic: return "configfs";
    case PSTOREFS_MAGIC: return "pstore";
    case EFIVARFS_MAGIC: return "efivarfs";
    case DEVPTS_SUPER_MAGIC: return "devpts";
    case BINFMTFS_MAGIC: return "binfmt_misc";
    case NSFS_MAGIC: return "nsfs";
    case RDTGROUP_SUPER_MAGIC: return "resctrl";
    case kMqueueMagic: return "mqueue";
    case OPENPROM_SUPER_MAGIC: return "openpromfs";
    case USBDEVICE_SUPER_MAGIC: return "usbfs";
    case XENFS_SUPER_MAGIC: return "xenfs";
    default: return "";
  }
}
