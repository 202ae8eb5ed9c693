// The updater's whole contact with the device: the records in the persistent environment,
// the tools an update starts, and erasing, writing and reading back the firmware partition.
// Every operation runs the platform's tools; none opens a device itself. The image reaches
// them through this run's descriptor on it, never by its path; the package's image as a file
// is package/update_file.h's.
#ifndef MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
#define MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/progress.h"
#include "package/image_file.h"
#include "sys/problem.h"

// The recorded checksum, read with mtd_dumpxenv2.bash, as `text`: the last word the dump
// printed on its lines holding "checksum"; "" when there is none, and when the dump failed: a
// store that cannot be read records nothing. Why the record could not be read
// ("mtd_dumpxenv2.bash exited 1"); nothing when the dump ended with status 0.
Problem get_mtd_firmware_checksum(std::string* text);

// The record, as get_mtd_firmware_checksum gives it, in what the dump's pipeline printed: the
// lines of the dump that hold "checksum", then the dump's exit status on a line of its own.
Problem recorded_checksum(const std::string& printed, std::string* text);

// The first command an update would start that is not an executable file in an entry of
// `search_path` ("nandwrite is not an executable file on PATH"): the flash tools, md5sum and
// the commands the pipelines use, the environment scripts, and mtdinfo where the kernel
// describes the partition (the bad-block count asks it). Nothing when every one is there. A tool
// missing after the record went would leave the flash erased for nothing. The kernel's files are
// read under `system_root`
// ("" on a device).
Problem missing_tool(const std::string& search_path, const std::string& system_root);

// Why an image of `image_size` bytes cannot be written to the firmware partition; nothing
// when it can. Where the kernel describes the partition it looks at its
// geometry and at the bad blocks among the eraseblocks the update erases: those of mtdinfo's
// eraseblock map, else sysfs's count of the whole partition; with neither, the image is
// refused. Where the kernel does not describe it (a development machine), only an empty image
// is refused. The kernel's files are read under `system_root` ("" on a device).
Problem check_firmware_fits(std::uint64_t image_size, const std::string& system_root);

// Erases the firmware partition and writes exactly `image.size()` bytes of `image` to it,
// read through its descriptor; why not: a tool that did not end with status 0 ("flash_erase
// failed"). The write is not attempted after a failed erase. Blocks that fail to program are
// marked bad, so every reader skips them and the next attempt does not fail on the same block
// again. The eraseblocks the tools said failed to erase or to program go to `failed_blocks`,
// each once, in the order they were named: the tools can name some and still succeed. The
// tools' lines for each eraseblock show on `console` as the erase's and the write's progress;
// their other lines and their messages pass as they come.
Problem write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                           std::vector<std::uint64_t>* failed_blocks);

// Whether `line`, a piece of flash_erase's standard output, is its progress for one
// eraseblock, erased or skipped as bad.
bool is_erase_line(const std::string& line);

// The offset nandwrite's line for an eraseblock it begins names; nothing for any other line.
std::optional<std::uint64_t> written_block_offset(const std::string& line);

// The MD5 digest of the first `length` bytes of the firmware partition, read with bad
// blocks skipped as the boot loader reads them, as `digest`. A dump that fails part-way gives
// the digest of what it did read, which differs from the image's digest; a problem when the
// pipeline gave no digest at all (it could not be started). How many bytes were read shows on
// `console`.
Problem read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                              std::string* digest);

// The same digest by SHA-256, for a device that requires signed packages.
Problem read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                 std::string* digest);

// The recorded version of the installed firmware, as recorded_version reads what
// `mtd_dumpxenv2.bash firmware_version` prints, as `version`; a problem when the dump fails,
// which must never pass for a device without a version.
Problem get_mtd_firmware_version(std::string* version);

// The value of `firmware_version` in an environment dump, as `version`: the one word after
// the name on the one line whose first word is the name ("firmware_version 5",
// "firmware_version = 5" or "firmware_version=5"), so a dump that prints every variable serves
// as well as one that prints only that one; "" when no line names it. A problem when two lines
// do, or when the line holds no single word after the name.
Problem recorded_version(const std::string& dump, std::string* version);

// Records `value` as the environment variable `firmware_version`; why not: the script failed.
Problem set_mtd_firmware_version(const std::string& value);

// Records `value` as the environment variable `checksum`, or removes it when `value` is
// empty; why not: the script failed.
Problem set_mtd_firmware_checksum(const std::string& value);

#endif  // MTD_UPDATE_DEVICE_MTD_FIRMWARE_H_
