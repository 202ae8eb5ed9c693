// One update, from "is it installed already?" to recording the new image, stopping at the
// first step that decides the run and reporting it with one notice and one summary.
#ifndef MTD_UPDATE_UPDATE_UPDATE_SEQUENCE_H_
#define MTD_UPDATE_UPDATE_UPDATE_SEQUENCE_H_

#include <string>

#include "device/device.h"
#include "device/progress.h"
#include "package/image_file.h"
#include "package/manifest_tree.h"
#include "package/package_authenticity.h"
#include "sys/problem.h"
#include "update/run_report.h"

// The image an update writes once it has verified it.
struct Update_Image {
  // The sealed private copy, or where memory is short the file opened on the package.
  Image_File file;
  // Why it is written straight from the package: why no private copy was made; nothing for
  // the private copy.
  Problem direct_reason;
  // What the package's signature vouches for, on a device that requires one.
  Package_Authenticity authenticity;
};

// Each step asks `device` for everything it reads or changes on it.

// Runs the whole update for the manifest's checksum text, which names the image; `claims`
// are what the manifest's signature must vouch for on a device that holds trusted keys. The
// long phases (the image's digest, the erase, the write, the read-back) show how far they
// came on `console`.
Run_Report update_firmware(Device& device, const std::string& checksum,
                           const Manifest_Claims& claims, const Progress_Console& console);

// Everything update_firmware does before it touches the device: the record, every tool it
// would start, the image's size against the partition, and the image's digest. Prints no
// notice; nothing is removed, erased, written or recorded.
Run_Report check_firmware_update(Device& device, const std::string& checksum,
                                 const Manifest_Claims& claims, const Progress_Console& console);

// True when the device records exactly `checksum` as installed. Prints one log line with
// the recorded text, escaped. A record the dump cannot read counts as nothing recorded: then
// `unread` gets why, and a sentence that says so is printed on standard error.
bool is_firmware_current(Device& device, const std::string& checksum, Problem* unread);

// Writes the image only when it verifies against its own name and fits the partition, and
// on a device that holds trusted keys, against its signed manifest.
Run_Report check_and_write_firmware(Device& device, const std::string& checksum,
                                    const Manifest_Claims& claims, const Progress_Console& console);

// Removes the old record, erases and writes the partition with exactly the verified bytes
// of `image`, reads it back and records `checksum` only when the flash holds the image; a
// signed version is recorded just before it. Each is read back from the environment after it
// is set: the update counts as recorded only when both give back exactly what was set.
Run_Report write_firmware_and_record(Device& device, const std::string& checksum,
                                     const Update_Image& image, const Progress_Console& console);

#endif  // MTD_UPDATE_UPDATE_UPDATE_SEQUENCE_H_
