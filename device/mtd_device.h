// The device an update runs on: the MTD tools, the environment scripts and openssl it starts,
// and the kernel's files it reads (sysfs, /proc/meminfo) and the trusted keys, all under its
// system root.
#ifndef MTD_UPDATE_DEVICE_MTD_DEVICE_H_
#define MTD_UPDATE_DEVICE_MTD_DEVICE_H_

#include <string>
#include <utility>
#include <vector>

#include "device/device.h"

class Mtd_Device : public Device {
 public:
  // `system_root` is put in front of every path of the system the device reads: "" on a
  // device; a test build's simulated device has a folder of its own.
  explicit Mtd_Device(std::string system_root) : system_root_(std::move(system_root)) {}

  Problem get_mtd_firmware_checksum(std::string* text) override;
  Problem get_mtd_firmware_version(std::string* version) override;
  Problem set_mtd_firmware_version(const std::string& value) override;
  Problem set_mtd_firmware_checksum(const std::string& value) override;
  bool is_tool_on_path(const std::string& name, const std::string& search_path) override;
  Problem missing_tool(const std::string& search_path) override;
  Problem check_firmware_fits(std::uint64_t image_size) override;
  Problem open_update_file(const std::string& path, Image_File* image) override;
  Problem image_digest_refusal(const Image_File& image, const std::string& name) override;
  Problem copy_memory_shortage(std::uint64_t size) override;
  Problem create_image_copy(std::uint64_t size, Image_File* copy) override;
  Problem fill_image_copy(const Image_File& package, Image_File* copy,
                          Function_Ref<void(std::uint64_t)> copied) override;
  Problem read_trusted_keys(Trusted_Keys* keys) override;
  Problem signature_refusal(const std::vector<Trusted_Key>& keys, const std::string& manifest,
                            const std::string& signature, std::string* signer) override;
  Problem get_image_sha256(const Image_File& image, std::string* digest) override;
  Problem write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                             std::vector<std::uint64_t>* failed_blocks) override;
  Problem read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                                std::string* digest) override;
  Problem read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                   std::string* digest) override;

 private:
  std::string system_root_;
};

#endif  // MTD_UPDATE_DEVICE_MTD_DEVICE_H_
