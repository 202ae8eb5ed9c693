// A scripted stand-in for the device operations (mtd_firmware.h, update_file.h, image_file.h
// and package_signature.h), linked in their place into unit tests of the code that drives them.
// It starts no process and touches no file or flash; it is never part of the product.
#ifndef MTD_UPDATE_DEVICE_FAKE_DEVICE_H_
#define MTD_UPDATE_DEVICE_FAKE_DEVICE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/package_signature.h"

// What the device holds and how its operations answer. A default one is a device without
// trusted keys, ready to take a 4096-byte image: every tool there, nothing failing.
struct Fake_Device {
  // The environment's record; nothing in `recorded_version` when its dump fails.
  std::string recorded_checksum;
  // Why each of the next dumps of the checksum fails, in turn, as get_mtd_firmware_checksum
  // says it; once none is left, the dump reads.
  std::vector<std::string> checksum_dump_problems;
  std::optional<std::string> recorded_version = "";
  Trusted_Keys keys;
  // Why signature_refusal refuses; nothing when the first key verifies.
  std::optional<std::string> signature_problem;
  // The tools not on PATH; missing_tool names the first.
  std::vector<std::string> missing_tools;

  // The image as open_update_file finds it, and what its digests read.
  std::optional<std::string> open_problem;
  std::uint64_t image_size = 4096;
  std::string image_md5;
  std::string image_sha256;
  std::optional<std::string> misfit;  // check_firmware_fits's answer
  // Why no private copy is made: memory too short, the kernel cannot make one, or the
  // package cannot be read as far as its size.
  std::optional<std::string> memory_shortage;
  std::optional<std::string> copy_unsupported;
  std::optional<std::string> copy_problem;

  // The operations that fail.
  bool remove_fails = false;
  bool write_fails = false;
  // The eraseblocks the flash tools name as failing, whether or not the write fails.
  std::vector<std::uint64_t> failed_blocks;
  bool version_set_fails = false;
  bool checksum_set_fails = false;
  // The set script succeeds and the store keeps nothing, as when it writes another store than
  // the dump reads.
  bool set_keeps_nothing = false;
  // What /dev/mtd5 reads back as; nothing for the digests of the image last written.
  std::optional<std::string> read_back;

  // Every operation that asks or changes the device, in order, as "name(arguments)"; an
  // image appears as "copy" or "package". Pure rules (names, digests' shapes, versions,
  // memory sums) are not logged.
  std::vector<std::string> calls;
  bool written = false;
};

// The one device the fake operations act on: they are free functions, so the state they
// share can only be reached this way. A test sets it up afresh before each run.
Fake_Device& fake_device();

#endif  // MTD_UPDATE_DEVICE_FAKE_DEVICE_H_
