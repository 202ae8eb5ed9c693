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

  Recorded_Checksum get_mtd_firmware_checksum() override;
  std::optional<std::string> get_mtd_firmware_version() override;
  bool set_mtd_firmware_version(const std::string& value) override;
  bool set_mtd_firmware_checksum(const std::string& value) override;
  bool is_tool_on_path(const std::string& name, const std::string& search_path) override;
  std::optional<std::string> missing_tool(const std::string& search_path) override;
  std::optional<std::string> check_firmware_fits(std::uint64_t image_size) override;
  std::optional<std::string> open_update_file(const std::string& path, Image_File* image) override;
  std::optional<std::string> image_digest_refusal(const Image_File& image,
                                                  const std::string& name) override;
  std::optional<std::string> copy_memory_shortage(std::uint64_t size) override;
  std::optional<std::string> create_image_copy(std::uint64_t size, Image_File* copy) override;
  std::optional<std::string> fill_image_copy(
      const Image_File& package, Image_File* copy,
      const std::function<void(std::uint64_t)>& copied) override;
  Trusted_Keys read_trusted_keys() override;
  std::optional<std::string> signature_refusal(const std::vector<Trusted_Key>& keys,
                                               const std::string& manifest,
                                               const std::string& signature,
                                               std::string* signer) override;
  std::string get_image_sha256(const Image_File& image) override;
  Flash_Write write_mtd_firmware(const Image_File& image, const Progress_Console& console) override;
  std::string read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console) override;
  std::string read_mtd_firmware_sha256(std::uint64_t length,
                                       const Progress_Console& console) override;

 private:
  std::string system_root_;
};

#endif  // MTD_UPDATE_DEVICE_MTD_DEVICE_H_
