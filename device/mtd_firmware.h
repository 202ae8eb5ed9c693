// The updater's whole contact with the device: the checksum recorded in the persistent
// environment, verifying an image against its own name, and erasing and writing /dev/mtd5.
// Every operation runs the platform's tools; none opens a device itself.
#ifndef MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
#define MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_

#include <cstdint>
#include <optional>
#include <string>

// The recorded checksum: the last word the environment dump prints on its lines holding
// "checksum", or "" when there is none. Prints one log line with it.
std::string get_mtd_firmware_checksum();

// True when the MD5 digest of the file at `path` equals the file's base name. Otherwise
// false, with `reason` set to why, in one line starting in lower case. md5sum is not run for
// a path that could never verify: one holding white space or starting with "-", one whose
// base name is not 32 lowercase hexadecimal digits, or one that does not name plain stored
// data (stored_file_refusal: a missing file, no regular file, an empty one, one of the
// kernel's own such as tracefs trace_pipe, whose reading never ends).
bool check_update_file(const std::string& path, std::string* reason);

// Why the file at `path` could never verify, told without reading its content: the checks
// check_update_file makes before it runs md5sum; "" when the digest may be taken.
std::string update_file_precheck(const std::string& path);

// Runs md5sum on the file at `path`, which update_file_precheck let through: why its digest
// is not its base name, or "" when it is. The second half of check_update_file.
std::string update_file_digest_refusal(const std::string& path);

// The digest md5sum prints for the file, trimmed; "" when it prints none.
std::string get_file_md5sum(const std::string& path);

// The part of `path` after its last "/"; "" when the path ends in "/".
std::string get_file_basename(const std::string& path);

// The size of the file at `path` when it is a regular file (symlinks followed).
std::optional<std::uint64_t> get_file_size(const std::string& path);

// Why an image of `image_size` bytes cannot be written to /dev/mtd5, in one line; "" when
// it can. Where the kernel describes the partition it looks at its geometry and at the bad
// blocks among the eraseblocks the update erases: those of mtdinfo's eraseblock map, else
// sysfs's count of the whole partition; with neither, the image is refused. Where the
// kernel does not describe it (a development machine), only an empty image is refused.
std::string check_firmware_fits(std::uint64_t image_size);

// Erases /dev/mtd5 and writes `image` to it; true only when both tools succeeded. The write
// is not attempted after a failed erase. Blocks that fail to program are marked bad, so
// every reader skips them and the next attempt does not fail on the same block again.
bool write_mtd_firmware(const std::string& image);

// The MD5 digest of the first `length` bytes of /dev/mtd5, read with bad blocks skipped as
// the boot loader reads them. A dump that fails part-way gives the digest of what it did
// read, and "" comes back when the pipeline could not be started; either way it differs
// from the image's digest.
std::string read_mtd_firmware_md5(std::uint64_t length);

// Records `value` as the environment variable `checksum`, or removes it when `value` is
// empty; true when the script succeeded.
bool set_mtd_firmware_checksum(const std::string& value);

#endif  // MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
