#include "update/fake_device.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

Image_File Fake_Device::open_image(const std::string& kind, std::uint64_t size) {
  // /dev/null: a descriptor of its own for each image, and nothing to read or change.
  File_Descriptor file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Without one every image would have the same name, and the test could not tell them apart.
  if (!file) throw std::runtime_error("/dev/null cannot be opened");
  const int count = ++opened_of_kind_[kind];
  image_names_[file.get()] = count == 1 ? kind : kind + " " + std::to_string(count);
  return {std::move(file), size, kind == "copy"};
}

std::string Fake_Device::name_of(const Image_File& image) const {
  if (!image) return "no image";
  const auto found = image_names_.find(image.descriptor());
  return found != image_names_.end() ? found->second : "unknown image";
}

std::string Fake_Device::read_back_as(const std::string& written_digest) {
  last_read_back = read_back ? *read_back : written ? written_digest : "";
  return *last_read_back;
}

std::optional<std::string> Fake_Device::create_image_copy(std::uint64_t size, Image_File* copy) {
  log("create_image_copy(" + std::to_string(size) + ")");
  if (copy_unsupported) return copy_unsupported;
  *copy = open_image("copy", size);
  return std::nullopt;
}

std::optional<std::string> Fake_Device::fill_image_copy(
    const Image_File& package, Image_File* copy,
    const std::function<void(std::uint64_t)>& /*copied*/) {
  log("fill_image_copy(" + name_of(package) + ", " + name_of(*copy) + ")");
  return copy_problem;
}

std::optional<std::string> Fake_Device::copy_memory_shortage(std::uint64_t /*size*/) {
  return memory_shortage;
}

Trusted_Keys Fake_Device::read_trusted_keys() {
  log("read_trusted_keys()");
  return keys;
}

std::optional<std::string> Fake_Device::signature_refusal(const std::vector<Trusted_Key>& trusted,
                                                          const std::string& /*manifest*/,
                                                          const std::string& /*signature*/,
                                                          std::string* signer) {
  log("signature_refusal()");
  if (signature_problem) return signature_problem;
  *signer = trusted.front().name;
  return std::nullopt;
}

std::string Fake_Device::get_image_sha256(const Image_File& image) {
  log("get_image_sha256(" + name_of(image) + ")");
  return image_sha256;
}

std::optional<std::string> Fake_Device::open_update_file(const std::string& path,
                                                         Image_File* image) {
  log("open_update_file(" + path + ")");
  if (open_problem) return open_problem;
  *image = open_image("package", image_size);
  return std::nullopt;
}

std::optional<std::string> Fake_Device::image_digest_refusal(const Image_File& image,
                                                             const std::string& name) {
  log("image_digest_refusal(" + name_of(image) + ", " + name + ")");
  if (image_md5 == name) return std::nullopt;
  return "digest " + image_md5 + " is not " + name;
}

Recorded_Checksum Fake_Device::get_mtd_firmware_checksum() {
  log("get_mtd_firmware_checksum()");
  if (checksum_dump_problems.empty()) return {recorded_checksum, std::nullopt};
  const std::string problem = checksum_dump_problems.front();
  checksum_dump_problems.erase(checksum_dump_problems.begin());
  return {"", problem};
}

bool Fake_Device::is_tool_on_path(const std::string& name, const std::string& /*search_path*/) {
  log("is_tool_on_path(" + name + ")");
  return std::find(missing_tools.begin(), missing_tools.end(), name) == missing_tools.end();
}

std::optional<std::string> Fake_Device::missing_tool(const std::string& /*search_path*/) {
  log("missing_tool()");
  if (missing_tools.empty()) return std::nullopt;
  return missing_tools.front();
}

std::optional<std::string> Fake_Device::check_firmware_fits(std::uint64_t size) {
  log("check_firmware_fits(" + std::to_string(size) + ")");
  return misfit;
}

Flash_Write Fake_Device::write_mtd_firmware(const Image_File& image,
                                            const Progress_Console& /*console*/) {
  log("write_mtd_firmware(" + name_of(image) + ", " + std::to_string(image.size()) + ")");
  written = !write_fails;
  return {written, failed_blocks};
}

std::string Fake_Device::read_mtd_firmware_md5(std::uint64_t length,
                                               const Progress_Console& /*console*/) {
  log("read_mtd_firmware_md5(" + std::to_string(length) + ")");
  return read_back_as(image_md5);
}

std::string Fake_Device::read_mtd_firmware_sha256(std::uint64_t length,
                                                  const Progress_Console& /*console*/) {
  log("read_mtd_firmware_sha256(" + std::to_string(length) + ")");
  return read_back_as(image_sha256);
}

std::optional<std::string> Fake_Device::get_mtd_firmware_version() {
  log("get_mtd_firmware_version()");
  return recorded_version;
}

bool Fake_Device::set_mtd_firmware_version(const std::string& value) {
  log("set_mtd_firmware_version(" + value + ")");
  if (version_set_fails) return false;
  if (!set_keeps_nothing) recorded_version = value;
  return true;
}

bool Fake_Device::set_mtd_firmware_checksum(const std::string& value) {
  log("set_mtd_firmware_checksum(" + value + ")");
  if (value.empty() ? remove_fails : checksum_set_fails) return false;
  if (value.empty() || !set_keeps_nothing) recorded_checksum = value;
  return true;
}
