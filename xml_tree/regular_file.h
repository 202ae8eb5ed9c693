// Reading a whole regular file of bounded size into memory, refusing anything else.
// Not a general file reader: devices, pipes, sockets and directories are never read.
#ifndef MTD_UPDATE_XML_TREE_REGULAR_FILE_H_
#define MTD_UPDATE_XML_TREE_REGULAR_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

// What reading a file gave: its whole content, or why there is none.
struct File_Read {
  std::optional<std::string> content;
  // "is missing", "is not a regular file", "is larger than N bytes", "cannot be opened
  // (REASON)" or "cannot be read (REASON)"; "" when `content` holds the file.
  std::string problem;
};

// The content of the file at `path` (symbolic links followed), or nothing when it cannot
// be opened or read, is not a regular file, or holds more than `max_size` bytes. Never
// blocks on opening and never reads more than `max_size` + 1 bytes.
File_Read read_regular_file(const std::string& path, std::size_t max_size);

#endif  // MTD_UPDATE_XML_TREE_REGULAR_FILE_H_
