// The updater's whole contact with the device: the checksum recorded in the persistent
// environment, verifying an image against its own name, and erasing and writing /dev/mtd5.
// Every operation runs the platform's tools; none opens a device itself.
#ifndef MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
#define MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_

#include <string>

// The recorded checksum: the last word the environment dump prints on its lines holding
// "checksum", or "" when there is none. Prints one log line with it.
std::string get_mtd_firmware_checksum();

// True when the MD5 digest of the file at `path` equals the file's base name. A path that
// holds white space or ends in "/" never verifies, and md5sum is not run for it.
bool check_update_file(const std::string& path);

// The digest md5sum prints for the file, trimmed; "" when it prints none.
std::string get_file_md5sum(const std::string& path);

// The part of `path` after its last "/"; "" when the path ends in "/".
std::string get_file_basename(const std::string& path);

// Erases /dev/mtd5 and writes `image` to it; true only when both tools succeeded. The write
// is not attempted after a failed erase.
bool write_mtd_firmware(const std::string& image);

// Records `value` as the environment variable `checksum`, or removes it when `value` is
// empty. Whether the script succeeded is not reported.
void set_mtd_firmware_checksum(const std::string& value);

#endif  // MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
