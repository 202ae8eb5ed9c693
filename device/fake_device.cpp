// The device operations the update sequence reaches, each answering from fake_device() and
// logging itself there. Keep one definition per declaration it stands in for, with the same
// signature: a renamed operation then fails the test's link instead of passing unnoticed.
#include "device/fake_device.h"

#include <algorithm>
#include <utility>

#include "device/image_file.h"
#include "device/mtd_firmware.h"
#include "device/package_signature.h"
#include "device/update_file.h"

namespace {

// Every logged call lands in the shared device's `calls`, in the order the code under test made
// them, so a test can compare the whole sequence.
void log(const std::string& call) { fake_device().calls.push_back(call); }

std::string which(const Image_File& image) { return image.is_private_copy() ? "copy" : "package"; }

// A scripted `read_back` wins; otherwise the flash reads back as the given digest only after a
// write that succeeded, and as an empty string before one or after a failed one.
std::string read_back(const std::string& written_digest) {
  const Fake_Device& device = fake_device();
  if (device.read_back) return *device.read_back;
  return device.written ? written_digest : "";
}

}  // namespace

// A function-local static: built on the first call and kept for the rest of the process, so
// whatever one test leaves in it is still there for the next unless it is reset.
Fake_Device& fake_device() {
  static Fake_Device device;
  return device;
}

// image_file.h

// The fake's images hold no descriptor: nothing is ever opened, and which one is meant is
// told by is_private_copy().
Image_File::Image_File(File_Descriptor file, std::uint64_t size, bool private_copy)
    : file_(std::move(file)), size_(size), private_copy_(private_copy) {}

std::optional<std::string> create_image_copy(std::uint64_t size, Image_File* copy) {
  // Logged before the check, so a refused copy still shows in `calls`; on refusal `*copy` is left
  // as it was.
  log("create_image_copy(" + std::to_string(size) + ")");
  if (fake_device().copy_unsupported) return fake_device().copy_unsupported;
  *copy = Image_File(File_Descriptor(), size, true);
  return std::nullopt;
}

std::optional<std::string> fill_image_copy(const Image_File& package, Image_File* /*copy*/,
                                           const std::function<void(std::uint64_t)>& /*copied*/) {
  // The `copied` callback is never called, so no progress is reported, and the copy stays as
  // create_image_copy made it.
  log("fill_image_copy(" + which(package) + ")");
  return fake_device().copy_problem;
}

std::string read_meminfo() { return ""; }

std::optional<std::uint64_t> available_memory(const std::string& /*meminfo*/) {
  return std::nullopt;
}

// Memory is never measured here: read_meminfo and available_memory give nothing, and the answer
// comes only from `memory_shortage`.
std::optional<std::string> copy_memory_shortage(std::uint64_t /*size*/,
                                                std::optional<std::uint64_t> /*available*/) {
  return fake_device().memory_shortage;
}

// package_signature.h

Trusted_Keys read_trusted_keys(const std::string& /*folder*/) {
  log("read_trusted_keys()");
  return fake_device().keys;
}

std::optional<std::string> signature_refusal(const std::vector<Trusted_Key>& keys,
                                             const std::string& /*manifest*/,
                                             const std::string& /*signature*/,
                                             std::string* signer) {
  log("signature_refusal()");
  // With no problem scripted, the first key is named as the signer whatever the manifest and
  // signature hold.
  if (fake_device().signature_problem) return fake_device().signature_problem;
  *signer = keys.front().name;
  return std::nullopt;
}

std::string get_image_sha256(const Image_File& image) {
  log("get_image_sha256(" + which(image) + ")");
  return fake_device().image_sha256;
}

// update_file.h

std::optional<std::string> open_update_file(const std::string& path, Image_File* image) {
  log("open_update_file(" + path + ")");
  const Fake_Device& device = fake_device();
  if (device.open_problem) return device.open_problem;
  *image = Image_File(File_Descriptor(), device.image_size, false);
  return std::nullopt;
}

std::optional<std::string> image_digest_refusal(const Image_File& image, const std::string& name) {
  log("image_digest_refusal(" + which(image) + ", " + name + ")");
  // The name must equal `image_md5` exactly: with "abc" stored, "abc" passes and "abd" gives
  // "digest abc is not abd".
  const std::string& digest = fake_device().image_md5;
  if (digest == name) return std::nullopt;
  return "digest " + digest + " is not " + name;
}

// mtd_firmware.h

Recorded_Checksum get_mtd_firmware_checksum() {
  log("get_mtd_firmware_checksum()");
  Fake_Device& device = fake_device();
  std::vector<std::string>& problems = device.checksum_dump_problems;
  // Each call uses up the front problem: with two queued, the first two dumps fail and the third
  // returns `recorded_checksum`.
  if (problems.empty()) return {device.recorded_checksum, std::nullopt};
  const std::string problem = problems.front();
  problems.erase(problems.begin());
  return {"", problem};
}

bool is_tool_on_path(const std::string& name, const std::string& /*search_path*/) {
  log("is_tool_on_path(" + name + ")");
  const std::vector<std::string>& missing = fake_device().missing_tools;
  // True unless the name is listed in `missing_tools`.
  return std::find(missing.begin(), missing.end(), name) == missing.end();
}

std::optional<std::string> missing_tool(const std::string& /*search_path*/) {
  log("missing_tool()");
  const std::vector<std::string>& missing = fake_device().missing_tools;
  if (missing.empty()) return std::nullopt;
  return missing.front();
}

std::optional<std::string> check_firmware_fits(std::uint64_t image_size) {
  log("check_firmware_fits(" + std::to_string(image_size) + ")");
  return fake_device().misfit;
}

Flash_Write write_mtd_firmware(const Image_File& image, const Progress_Console& /*console*/) {
  log("write_mtd_firmware(" + which(image) + ", " + std::to_string(image.size()) + ")");
  Fake_Device& device = fake_device();
  // Set afresh on every write, so a failed write after a good one makes the read-backs give ""
  // again; `failed_blocks` comes back whether or not the write failed.
  device.written = !device.write_fails;
  return {device.written, device.failed_blocks};
}

std::string read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& /*console*/) {
  log("read_mtd_firmware_md5(" + std::to_string(length) + ")");
  return read_back(fake_device().image_md5);
}

std::string read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& /*console*/) {
  log("read_mtd_firmware_sha256(" + std::to_string(length) + ")");
  return read_back(fake_device().image_sha256);
}

std::optional<std::string> get_mtd_firmware_version() {
  log("get_mtd_firmware_version()");
  return fake_device().recorded_version;
}

bool set_mtd_firmware_version(const std::string& value) {
  log("set_mtd_firmware_version(" + value + ")");
  Fake_Device& device = fake_device();
  // On failure the recorded version stays as it was; with `set_keeps_nothing` the call reports
  // success and stores nothing.
  if (device.version_set_fails) return false;
  if (!device.set_keeps_nothing) device.recorded_version = value;
  return true;
}

bool set_mtd_firmware_checksum(const std::string& value) {
  log("set_mtd_firmware_checksum(" + value + ")");
  Fake_Device& device = fake_device();
  // An empty value is a removal: it fails by `remove_fails` instead of `checksum_set_fails`, and
  // once allowed it clears the record even under `set_keeps_nothing`.
  if (value.empty() ? device.remove_fails : device.checksum_set_fails) return false;
  if (value.empty() || !device.set_keeps_nothing) device.recorded_checksum = value;
  return true;
}
