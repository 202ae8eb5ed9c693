// Each operation is the device library's free function of the same name, given this device's
// system root where it reads the system's files.
#include "device/mtd_device.h"

#include "package/update_file.h"
#include "sys/tool_path.h"

// The text is "" both when no checksum is recorded and when the dump failed; only the returned
// problem tells the two apart.
Problem Mtd_Device::get_mtd_firmware_checksum(std::string* text) {
  return ::get_mtd_firmware_checksum(text);
}

// A dump that fails returns a problem rather than an empty version, so an unreadable store never
// passes for a device without a version.
Problem Mtd_Device::get_mtd_firmware_version(std::string* version) {
  return ::get_mtd_firmware_version(version);
}

Problem Mtd_Device::set_mtd_firmware_version(const std::string& value) {
  return ::set_mtd_firmware_version(value);
}

// An empty value removes the checksum variable instead of recording "".
Problem Mtd_Device::set_mtd_firmware_checksum(const std::string& value) {
  return ::set_mtd_firmware_checksum(value);
}

bool Mtd_Device::is_tool_on_path(const std::string& name, const std::string& search_path) {
  return ::is_tool_on_path(name, search_path);
}

// The root decides whether mtdinfo is required: it joins the list only where the kernel describes
// the partition under that root.
Problem Mtd_Device::missing_tool(const std::string& search_path) {
  return ::missing_tool(search_path, system_root_);
}

// Where no geometry is found under the root, only an empty image is refused.
Problem Mtd_Device::check_firmware_fits(std::uint64_t image_size) {
  return ::check_firmware_fits(image_size, system_root_);
}

Problem Mtd_Device::open_update_file(const std::string& path, Image_File* image) {
  return ::open_update_file(path, image);
}

Problem Mtd_Device::image_digest_refusal(const Image_File& image, const std::string& name) {
  return ::image_digest_refusal(image, name);
}

Problem Mtd_Device::copy_memory_shortage(std::uint64_t size) {
  // The size is weighed against the memory that available_memory reckons from the meminfo read
  // under the root, read afresh on each call.
  return ::copy_memory_shortage(size, available_memory(read_meminfo(system_root_)));
}

Problem Mtd_Device::create_image_copy(std::uint64_t size, Image_File* copy) {
  return ::create_image_copy(size, copy);
}

Problem Mtd_Device::fill_image_copy(const Image_File& package, Image_File* copy,
                                    Function_Ref<void(std::uint64_t)> copied) {
  return ::fill_image_copy(package, copy, copied);
}

Problem Mtd_Device::read_trusted_keys(Trusted_Keys* keys) {
  // The keys file's name is appended to the root as plain text, with no separator added between
  // them.
  return ::read_trusted_keys(system_root_ + kTrustedKeysName, keys);
}

Problem Mtd_Device::signature_refusal(const std::vector<Trusted_Key>& keys,
                                      const std::string& manifest, const std::string& signature,
                                      std::string* signer) {
  return ::signature_refusal(keys, manifest, signature, signer);
}

Problem Mtd_Device::get_image_sha256(const Image_File& image, std::string* digest) {
  return ::get_image_sha256(image, digest);
}

Problem Mtd_Device::write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                                       std::vector<std::uint64_t>* failed_blocks) {
  // failed_blocks is filled even when a tool fails, and the write is skipped after a failed erase.
  return ::write_mtd_firmware(image, console, failed_blocks);
}

Problem Mtd_Device::read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                                          std::string* digest) {
  // Reads back `length` bytes with bad blocks skipped.
  return ::read_mtd_firmware_md5(length, console, digest);
}

Problem Mtd_Device::read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                             std::string* digest) {
  return ::read_mtd_firmware_sha256(length, console, digest);
}
