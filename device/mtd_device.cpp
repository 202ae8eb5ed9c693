// Each operation is the device library's free function of the same name, given this device's
// system root where it reads the system's files.
#include "device/mtd_device.h"

#include "package/update_file.h"
#include "sys/tool_path.h"

Recorded_Checksum Mtd_Device::get_mtd_firmware_checksum() { return ::get_mtd_firmware_checksum(); }

std::optional<std::string> Mtd_Device::get_mtd_firmware_version() {
  return ::get_mtd_firmware_version();
}

bool Mtd_Device::set_mtd_firmware_version(const std::string& value) {
  return ::set_mtd_firmware_version(value);
}

bool Mtd_Device::set_mtd_firmware_checksum(const std::string& value) {
  return ::set_mtd_firmware_checksum(value);
}

bool Mtd_Device::is_tool_on_path(const std::string& name, const std::string& search_path) {
  return ::is_tool_on_path(name, search_path);
}

std::optional<std::string> Mtd_Device::missing_tool(const std::string& search_path) {
  return ::missing_tool(search_path, system_root_);
}

std::optional<std::string> Mtd_Device::check_firmware_fits(std::uint64_t image_size) {
  return ::check_firmware_fits(image_size, system_root_);
}

std::optional<std::string> Mtd_Device::open_update_file(const std::string& path,
                                                        Image_File* image) {
  return ::open_update_file(path, image);
}

std::optional<std::string> Mtd_Device::image_digest_refusal(const Image_File& image,
                                                            const std::string& name) {
  return ::image_digest_refusal(image, name);
}

std::optional<std::string> Mtd_Device::copy_memory_shortage(std::uint64_t size) {
  return ::copy_memory_shortage(size, available_memory(read_meminfo(system_root_)));
}

std::optional<std::string> Mtd_Device::create_image_copy(std::uint64_t size, Image_File* copy) {
  return ::create_image_copy(size, copy);
}

std::optional<std::string> Mtd_Device::fill_image_copy(
    const Image_File& package, Image_File* copy, const std::function<void(std::uint64_t)>& copied) {
  return ::fill_image_copy(package, copy, copied);
}

Trusted_Keys Mtd_Device::read_trusted_keys() {
  return ::read_trusted_keys(system_root_ + kTrustedKeysName);
}

std::optional<std::string> Mtd_Device::signature_refusal(const std::vector<Trusted_Key>& keys,
                                                         const std::string& manifest,
                                                         const std::string& signature,
                                                         std::string* signer) {
  return ::signature_refusal(keys, manifest, signature, signer);
}

std::string Mtd_Device::get_image_sha256(const Image_File& image) {
  return ::get_image_sha256(image);
}

Flash_Write Mtd_Device::write_mtd_firmware(const Image_File& image,
                                           const Progress_Console& console) {
  return ::write_mtd_firmware(image, console);
}

std::string Mtd_Device::read_mtd_firmware_md5(std::uint64_t length,
                                              const Progress_Console& console) {
  return ::read_mtd_firmware_md5(length, console);
}

std::string Mtd_Device::read_mtd_firmware_sha256(std::uint64_t length,
                                                 const Progress_Console& console) {
  return ::read_mtd_firmware_sha256(length, console);
}
