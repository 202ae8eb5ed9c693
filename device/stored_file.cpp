#include "device/stored_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Missing from <linux/magic.h>; the kernel defines them in the file systems' own sources.
constexpr std::uint32_t kConfigfsMagic = 0x62656570;
constexpr std::uint32_t kMqueueMagic = 0x19800202;

// What an open regular file refuses, or ""; `info` is what fstat said of it.
std::string open_file_refusal(int fd, const std::string& path, struct stat& info) {
  struct statfs file_system {};
  if (fstat(fd, &info) != 0 || fstatfs(fd, &file_system) != 0) {
    return "cannot inspect " + path + ": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return "not a regular file: " + path;
  // f_type is a signed word of the machine's size, and magic numbers are 32 bits: on a
  // 32-bit machine one with the top bit set comes out negative.
  const std::string kernel = kernel_file_system_name(static_cast<std::uint32_t>(file_system.f_type));
  if (!kernel.empty()) return "not stored data: " + path + " is on " + kernel;
  // An empty image writes nothing; and a size of 0 is how most files that the kernel makes
  // up as they are read show themselves, also on a file system not named here.
  if (info.st_size == 0) return "not stored data: " + path + " is empty";
  return "";
}

}  // namespace

std::optional<std::string> open_stored_file(const std::string& path, Image_File* image) {
  // Looked at before it is opened: opening a device can act on it (a watchdog starts
  // counting, a tape rewinds, a modem line goes up).
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return "no such file: " + path;
    return "cannot reach " + path + ": " + std::strerror(error);
  }
  if (!S_ISREG(info.st_mode)) return "not a regular file: " + path;
  // Without waiting and without taking a terminal, in case something else stands there by
  // now; everything after is judged on what was opened.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat opened {};
  std::string refusal = open_file_refusal(fd, path, opened);
  if (!refusal.empty()) {
    close(fd);
    return refusal;
  }
  // A regular file it is: reads may block as any file's do, and a file system that took
  // O_NONBLOCK to heart could otherwise cut a read short.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *image = Image_File(fd, static_cast<std::uint64_t>(opened.st_size), false);
  return std::nullopt;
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
