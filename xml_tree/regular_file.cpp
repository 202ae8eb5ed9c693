#include "xml_tree/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

File_Read read_regular_file(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one, and a device may wait
  // for its carrier. O_NOCTTY: a terminal must not become ours. What was opened is checked
  // afterwards, on the descriptor, so it cannot be swapped between the check and the read.
  const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return {std::nullopt, "is missing"};
    return {std::nullopt, std::string("cannot be opened (") + std::strerror(errno) + ")"};
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {std::nullopt, "is not a regular file"};
  }
  // The size fstat reports may change while reading: only what read returns counts, and
  // one byte past the bound is enough to know the file is too large.
  std::string content(max_size + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = read(file.get(), &content[filled], content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {std::nullopt, std::string("cannot be read (") + std::strerror(errno) + ")"};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_size) {
    return {std::nullopt, "is larger than " + std::to_string(max_size) + " bytes"};
  }
  content.resize(filled);
  return {content, ""};
}
