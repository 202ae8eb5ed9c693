// Reading a whole regular file of bounded size into memory, refusing anything else.
// Not a general file reader: devices, pipes, sockets and directories are never read.
#ifndef MTD_UPDATE_XML_TREE_REGULAR_FILE_H_
#define MTD_UPDATE_XML_TREE_REGULAR_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

// The content of the file at `path` (symbolic links followed), or nothing when it cannot
// be opened or read, is not a regular file, or holds more than `max_size` bytes. Never
// blocks on opening and never reads more than `max_size` + 1 bytes.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t max_size);

#endif  // MTD_UPDATE_XML_TREE_REGULAR_FILE_H_
