// Whether a file can be an image: plain stored data that a reader reads to its end. Told
// from the file's type, size and file system, without reading any of its content.
#ifndef MTD_UPDATE_DEVICE_STORED_FILE_H_
#define MTD_UPDATE_DEVICE_STORED_FILE_H_

#include <cstdint>
#include <string>

// Why the file at `path` (symbolic links followed) cannot be an image, in one line: there is
// no such file, it is no regular file, it is empty, or it lies on a file system through
// which the kernel shows its own state. "" when it can be one. Never blocks: a device is
// not even opened, and a FIFO put in the file's place meanwhile is opened without waiting.
std::string stored_file_refusal(const std::string& path);

// The name of the kernel's own file system whose magic number (statfs f_type) is `magic`,
// such as "procfs" or "tracefs"; "" for a file system that stores what is written to it.
std::string kernel_file_system_name(std::uint32_t magic);

#endif  // MTD_UPDATE_DEVICE_STORED_FILE_H_
