// Device: everything an update asks of the device it runs on and of the package's store, as
// one interface. The product's is Mtd_Device (device/mtd_device.h), over the MTD tools and the
// kernel's files; a unit test of the code that drives the device gives it a scripted one.
// Each operation answers as the free function of the device library it stands for says.
#ifndef MTD_UPDATE_DEVICE_DEVICE_H_
#define MTD_UPDATE_DEVICE_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "device/mtd_firmware.h"
#include "device/progress.h"
#include "package/image_file.h"
#include "package/package_signature.h"
#include "package/signature_verifier.h"
#include "sys/function_ref.h"
#include "sys/problem.h"

class Device : public Signature_Verifier {
 public:
  // The records in the persistent environment (device/mtd_firmware.h).
  virtual Problem get_mtd_firmware_checksum(std::string* text) = 0;
  virtual Problem get_mtd_firmware_version(std::string* version) = 0;
  virtual Problem set_mtd_firmware_version(const std::string& value) = 0;
  virtual Problem set_mtd_firmware_checksum(const std::string& value) = 0;

  // The tools an update starts, looked for on `search_path`; any one by is_tool_on_path, of
  // Signature_Verifier.
  virtual Problem missing_tool(const std::string& search_path) = 0;

  // Whether an image of `image_size` bytes fits the firmware partition's erased range.
  virtual Problem check_firmware_fits(std::uint64_t image_size) = 0;

  // The package's image as a file (package/update_file.h).
  virtual Problem open_update_file(const std::string& path, Image_File* image) = 0;
  virtual Problem image_digest_refusal(const Image_File& image, const std::string& name) = 0;

  // The private copy in memory (package/image_file.h): why the device's free memory does not
  // allow one of `size` bytes, and making and filling it.
  virtual Problem copy_memory_shortage(std::uint64_t size) = 0;
  virtual Problem create_image_copy(std::uint64_t size, Image_File* copy) = 0;
  virtual Problem fill_image_copy(const Image_File& package, Image_File* copy,
                                  Function_Ref<void(std::uint64_t)> copied) = 0;

  // The device's trusted keys (package/package_signature.h); signatures and the image's
  // SHA-256 are Signature_Verifier's.
  virtual Problem read_trusted_keys(Trusted_Keys* keys) = 0;

  // Erasing, writing and reading back the firmware partition.
  virtual Problem write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                                     std::vector<std::uint64_t>* failed_blocks) = 0;
  virtual Problem read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                                        std::string* digest) = 0;
  virtual Problem read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                           std::string* digest) = 0;
};

#endif  // MTD_UPDATE_DEVICE_DEVICE_H_
