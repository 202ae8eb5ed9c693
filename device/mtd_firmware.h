// The updater's whole contact with the device: the checksum recorded in the persistent
// environment, verifying an image against its own name, and erasing and writing /dev/mtd5.
// Every operation runs the platform's tools; none opens a device itself. The image reaches
// them through this run's descriptor on it, never by its path.
#ifndef MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
#define MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "device/image_file.h"

// The recorded checksum: the last word the environment dump prints on its lines holding
// "checksum", or "" when there is none. Prints one log line with it.
std::string get_mtd_firmware_checksum();

// True when the MD5 digest of the file at `path` equals the file's base name. Otherwise
// false, with `reason` set to why, in one line starting in lower case: open_update_file's
// refusal, or image_digest_refusal's.
bool check_update_file(const std::string& path, std::string* reason);

// Opens the image at `path` as `image`, with the size it has now, unless it could never
// verify; why not, told without reading its content: a path holding white space or starting
// with "-", one that does not name plain stored data (open_stored_file: a missing file, no
// regular file, an empty one, one of the kernel's own such as tracefs trace_pipe, whose
// reading never ends), or a base name that is not 32 lowercase hexadecimal digits.
std::optional<std::string> open_update_file(const std::string& path, Image_File* image);

// Runs md5sum on `image` through its descriptor: why its digest is not `name`, or nothing
// when it is. The digest never depends on how the file is named.
std::optional<std::string> image_digest_refusal(const Image_File& image, const std::string& name);

// The digest md5sum prints for `image`, read from offset 0 through its descriptor, trimmed;
// "" when it prints none.
std::string get_image_md5sum(const Image_File& image);

// The part of `path` after its last "/"; "" when the path ends in "/".
std::string get_file_basename(const std::string& path);

// Whether `name` is an executable regular file in one of the absolute entries of
// `search_path`, as the shell finds a command; the other entries name the package folder.
bool is_tool_on_path(const std::string& name, const std::string& search_path);

// The first command an update would start that is not an executable file in an entry of
// `search_path`: the flash tools, md5sum and the commands the pipelines use, the
// environment scripts, and mtdinfo where the kernel describes the partition (the bad-block
// count asks it). Nothing when every one is there. A tool missing after the record went
// would leave the flash erased for nothing.
std::optional<std::string> missing_tool(const std::string& search_path);

// Why an image of `image_size` bytes cannot be written to /dev/mtd5, in one line; "" when
// it can. Where the kernel describes the partition it looks at its geometry and at the bad
// blocks among the eraseblocks the update erases: those of mtdinfo's eraseblock map, else
// sysfs's count of the whole partition; with neither, the image is refused. Where the
// kernel does not describe it (a development machine), only an empty image is refused.
std::string check_firmware_fits(std::uint64_t image_size);

// Erases /dev/mtd5 and writes exactly `image.size()` bytes of `image` to it, read through its
// descriptor; true only when both tools succeeded. The write is not attempted after a failed
// erase. Blocks that fail to program are marked bad, so
// every reader skips them and the next attempt does not fail on the same block again.
bool write_mtd_firmware(const Image_File& image);

// The MD5 digest of the first `length` bytes of /dev/mtd5, read with bad blocks skipped as
// the boot loader reads them. A dump that fails part-way gives the digest of what it did
// read, and "" comes back when the pipeline could not be started; either way it differs
// from the image's digest.
std::string read_mtd_firmware_md5(std::uint64_t length);

// The same digest by SHA-256, for a device that requires signed packages.
std::string read_mtd_firmware_sha256(std::uint64_t length);

// The recorded version of the installed firmware: the value the environment dump prints
// for `firmware_version`, exactly; "" when none is recorded; nothing when the dump fails or
// prints anything else, which must never pass for a device without a version.
std::optional<std::string> get_mtd_firmware_version();

// Records `value` as the environment variable `firmware_version`; true when the script
// succeeded.
bool set_mtd_firmware_version(const std::string& value);

// Records `value` as the environment variable `checksum`, or removes it when `value` is
// empty; true when the script succeeded.
bool set_mtd_firmware_checksum(const std::string& value);

#endif  // MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
