// Opening and reading regular files without ever blocking on what stands at a path: one
// descriptor, opened without waiting, judged on what was opened. Not a general file reader:
// devices, pipes, sockets and directories are never read.
#ifndef MTD_UPDATE_SYS_REGULAR_FILE_H_
#define MTD_UPDATE_SYS_REGULAR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/problem.h"

// An open descriptor, closed on every way out.
class File_Descriptor {
 public:
  File_Descriptor() = default;
  // Takes over `fd`; a negative one stands for none.
  explicit File_Descriptor(int fd) : fd_(fd) {}
  ~File_Descriptor();
  File_Descriptor(File_Descriptor&& other) noexcept;
  File_Descriptor& operator=(File_Descriptor&& other) noexcept;
  File_Descriptor(const File_Descriptor&) = delete;
  File_Descriptor& operator=(const File_Descriptor&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes all `count` bytes at `bytes` to `descriptor`, going on after a signal; false when a
// write fails or writes nothing.
bool write_all(int descriptor, const char* bytes, std::size_t count);

// Reads the whole file at `path` (symbolic links followed) into `content`; why not, with
// `content` left as it was: the file, called `name` in the sentence, "is missing" (code
// kMissing), "is not a regular file", "is larger than N bytes", "cannot be opened (REASON)" or
// "cannot be read (REASON)". Never blocks on opening and never reads more than `max_size` + 1
// bytes.
Problem read_regular_file(const std::string& path, const std::string& name, std::size_t max_size,
                          std::string* content);
// The same, with the file called by its path.
Problem read_regular_file(const std::string& path, std::size_t max_size, std::string* content);

// Opens the file at `path` (symbolic links followed) as `file`, with the size it has now in
// `size`, when it can be an image: plain stored data that a reader reads to its end. Why not,
// in one sentence: there is no such file, it is no regular file, it is empty, or it lies on a file
// system through which the kernel shows its own state. Told from the file's type, size and
// file system, without reading any of its content. Never blocks: a device is not even opened,
// and a FIFO put in the file's place meanwhile is opened without waiting.
Problem open_stored_file(const std::string& path, File_Descriptor* file, std::uint64_t* size);

// The name of the kernel's own file system whose magic number (statfs f_type) is `magic`,
// such as "procfs" or "tracefs"; "" for a file system that stores what is written to it.
std::string kernel_file_system_name(std::uint32_t magic);

#endif  // MTD_UPDATE_SYS_REGULAR_FILE_H_
