// A scripted device for the update sequence's unit test: it starts no process and touches no
// flash or package. Each operation answers from the state below and logs itself. Each image
// it opens or makes holds a descriptor of its own (on /dev/null), by which the log names it:
// the test can tell the image written from the one verified.
#ifndef MTD_UPDATE_UPDATE_FAKE_DEVICE_H_
#define MTD_UPDATE_UPDATE_FAKE_DEVICE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "sys/function_ref.h"
#include "sys/problem.h"

// What the device holds and how its operations answer. A default one is a device without
// trusted keys, ready to take a 4096-byte image: every tool there, nothing failing. A copy
// is the device as it stood.
class Fake_Device : public Device {
 public:
  // The environment's record; nothing in `recorded_version` when its dump fails.
  std::string recorded_checksum;
  // Why each of the next dumps of the checksum fails, in turn, as get_mtd_firmware_checksum
  // says it; once none is left, the dump reads.
  std::vector<Problem> checksum_dump_problems;
  std::optional<std::string> recorded_version = "";
  // The trusted keys, and why read_trusted_keys could not read them all.
  Trusted_Keys keys;
  Problem keys_problem;
  // Why signature_refusal refuses; nothing when the first key verifies.
  Problem signature_problem;
  // The tools not on PATH; missing_tool names the first.
  std::vector<std::string> missing_tools;

  // The image as open_update_file finds it, and what its digests read.
  Problem open_problem;
  std::uint64_t image_size = 4096;
  std::string image_md5;
  std::string image_sha256;
  Problem misfit;  // check_firmware_fits's answer
  // Why no private copy is made: memory too short, the kernel cannot make one, or the
  // package cannot be read as far as its size.
  Problem memory_shortage;
  Problem copy_unsupported;
  Problem copy_problem;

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
  // What /dev/mtd5 reads back as, "" for no digest at all; nothing for the digests of the
  // image last written.
  std::optional<std::string> read_back;

  // Every operation that asks or changes the device, in order, as "name(arguments)"; an
  // image appears by its descriptor as "package" or "copy" (the second of a kind as
  // "copy 2"), as "no image" without one and "unknown image" for a descriptor the fake never
  // gave out. Pure rules (names, digests' shapes, versions, memory sums) are not logged.
  std::vector<std::string> calls;
  bool written = false;
  // What the last read-back of /dev/mtd5 answered; nothing before one.
  std::optional<std::string> last_read_back;

  Problem get_mtd_firmware_checksum(std::string* text) override;
  Problem get_mtd_firmware_version(std::string* version) override;
  Problem set_mtd_firmware_version(const std::string& value) override;
  Problem set_mtd_firmware_checksum(const std::string& value) override;
  bool is_tool_on_path(const std::string& name, const std::string& search_path) override;
  Problem missing_tool(const std::string& search_path) override;
  Problem check_firmware_fits(std::uint64_t size) override;
  Problem open_update_file(const std::string& path, Image_File* image) override;
  Problem image_digest_refusal(const Image_File& image, const std::string& name) override;
  Problem copy_memory_shortage(std::uint64_t size) override;
  Problem create_image_copy(std::uint64_t size, Image_File* copy) override;
  Problem fill_image_copy(const Image_File& package, Image_File* copy,
                          Function_Ref<void(std::uint64_t)> copied) override;
  Problem read_trusted_keys(Trusted_Keys* trusted) override;
  Problem signature_refusal(const std::vector<Trusted_Key>& trusted, const std::string& manifest,
                            const std::string& signature, std::string* signer) override;
  Problem get_image_sha256(const Image_File& image, std::string* digest) override;
  Problem write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                             std::vector<std::uint64_t>* failed) override;
  Problem read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                                std::string* digest) override;
  Problem read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                   std::string* digest) override;

 private:
  void log(const std::string& call) { calls.push_back(call); }
  // A new image of `kind` and `size`, named in the log as the next of its kind.
  Image_File open_image(const std::string& kind, std::uint64_t size);
  [[nodiscard]] std::string name_of(const Image_File& image) const;
  // What /dev/mtd5 reads back as, where the image written has `written_digest`, as `digest`.
  Problem read_back_as(const std::string& written_digest, std::string* digest);

  // The images given out, by descriptor; descriptors stay open only as long as the images.
  std::map<int, std::string> image_names_;
  std::map<std::string, int> opened_of_kind_;
};

#endif  // MTD_UPDATE_UPDATE_FAKE_DEVICE_H_
