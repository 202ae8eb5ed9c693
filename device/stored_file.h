// Whether a file can be an image: plain stored data that a reader reads to its end. Told
// from the file's type, size and file system, without reading any of its content.
#ifndef MTD_UPDATE_DEVICE_STORED_FILE_H_
#define MTD_UPDATE_DEVICE_STORED_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "device/image_file.h"

// Opens the file at `path` (symbolic links followed) as `image`, with the size it has now,
// when it can be an image; else why not, in one line: there is no such file, it is no
// regular file, it is empty, or it lies on a file system through which the kernel shows its
// own state. Never blocks: a device is not even opened, and a FIFO put in the file's place
// meanwhile is opened without waiting. The run reads the image through this one descriptor
// only: whatever stands at the path later is never looked at.
std::optional<std::string> open_stored_file(const std::string& path, Image_File* image);

// The name of the kernel's own file system whose magic number (statfs f_type) is `magic`,
// such as "procfs" or "tracefs"; "" for a file system that stores what is written to it.
std::string kernel_file_system_name(std::uint32_t magic);

#endif  // MTD_UPDATE_DEVICE_STORED_FILE_H_
