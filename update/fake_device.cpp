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
  // Counted per kind: the first copy is "copy", the second "copy 2".
  const int count = ++opened_of_kind_[kind];
  image_names_[file.get()] = count == 1 ? kind : kind + " " + std::to_string(count);
  return {std::move(file), size, kind == "copy"};
}

std::string Fake_Device::name_of(const Image_File& image) const {
  if (!image) return "no image";
  const auto found = image_names_.find(image.descriptor());
  return found != image_names_.end() ? found->second : "unknown image";
}

Problem Fake_Device::read_back_as(const std::string& written_digest, std::string* digest) {
  // An explicit read_back wins. Otherwise a successful write reads back as the written digest, and
  // without one the answer is "", refused below. For example, written with image_md5 "m" and
  // read_back unset gives "m".
  last_read_back = read_back ? *read_back : written ? written_digest : "";
  if (last_read_back->empty()) return Problem("the read-back gave no digest");
  *digest = *last_read_back;
  return {};
}

Problem Fake_Device::create_image_copy(std::uint64_t size, Image_File* copy) {
  log("create_image_copy(" + std::to_string(size) + ")");
  // Returning before open_image means a refused copy uses up no name.
  if (copy_unsupported) return copy_unsupported;
  *copy = open_image("copy", size);
  return {};
}

Problem Fake_Device::fill_image_copy(const Image_File& package, Image_File* copy,
                                     Function_Ref<void(std::uint64_t)> /*copied*/) {
  log("fill_image_copy(" + name_of(package) + ", " + name_of(*copy) + ")");
  // Nothing is copied and the progress callback is never called; only the log and copy_problem
  // show the step.
  return copy_problem;
}

Problem Fake_Device::copy_memory_shortage(std::uint64_t /*size*/) { return memory_shortage; }

Problem Fake_Device::read_trusted_keys(Trusted_Keys* trusted) {
  // The keys are handed over even when keys_problem is set.
  log("read_trusted_keys()");
  *trusted = keys;
  return keys_problem;
}

Problem Fake_Device::signature_refusal(const std::vector<Trusted_Key>& trusted,
                                       const std::string& /*manifest*/,
                                       const std::string& /*signature*/, std::string* signer) {
  log("signature_refusal()");
  // Otherwise the first trusted key is named as signer, so at least one must be passed.
  if (signature_problem) return signature_problem;
  *signer = trusted.front().name;
  return {};
}

Problem Fake_Device::get_image_sha256(const Image_File& image, std::string* digest) {
  log("get_image_sha256(" + name_of(image) + ")");
  if (image_sha256.empty()) return Problem("openssl printed no SHA-256 digest of the image");
  *digest = image_sha256;
  return {};
}

Problem Fake_Device::open_update_file(const std::string& path, Image_File* image) {
  log("open_update_file(" + path + ")");
  if (open_problem) return open_problem;
  *image = open_image("package", image_size);
  return {};
}

Problem Fake_Device::image_digest_refusal(const Image_File& image, const std::string& name) {
  log("image_digest_refusal(" + name_of(image) + ", " + name + ")");
  if (image_md5 == name) return {};
  return Problem("digest " + image_md5 + " is not " + name);
}

Problem Fake_Device::get_mtd_firmware_checksum(std::string* text) {
  log("get_mtd_firmware_checksum()");
  // Queued failures are used up one per call: with two queued, two dumps fail with an empty text
  // and the third returns recorded_checksum.
  if (checksum_dump_problems.empty()) {
    *text = recorded_checksum;
    return {};
  }
  Problem problem = std::move(checksum_dump_problems.front());
  checksum_dump_problems.erase(checksum_dump_problems.begin());
  text->clear();
  return problem;
}

bool Fake_Device::is_tool_on_path(const std::string& name, const std::string& /*search_path*/) {
  log("is_tool_on_path(" + name + ")");
  // The search path is ignored; a tool is missing only when missing_tools names it.
  return std::find(missing_tools.begin(), missing_tools.end(), name) == missing_tools.end();
}

Problem Fake_Device::missing_tool(const std::string& /*search_path*/) {
  log("missing_tool()");
  if (missing_tools.empty()) return {};
  return Problem(missing_tools.front() + " is not an executable file on PATH");
}

Problem Fake_Device::check_firmware_fits(std::uint64_t size) {
  log("check_firmware_fits(" + std::to_string(size) + ")");
  return misfit;
}

Problem Fake_Device::write_mtd_firmware(const Image_File& image,
                                        const Progress_Console& /*console*/,
                                        std::vector<std::uint64_t>* failed) {
  log("write_mtd_firmware(" + name_of(image) + ", " + std::to_string(image.size()) + ")");
  // A failed write leaves written false, so a later read-back without read_back gives no digest;
  // failed_blocks is reported either way.
  written = !write_fails;
  *failed = failed_blocks;
  if (write_fails) return Problem("nandwrite failed on /dev/mtd5");
  return {};
}

Problem Fake_Device::read_mtd_firmware_md5(std::uint64_t length,
                                           const Progress_Console& /*console*/,
                                           std::string* digest) {
  log("read_mtd_firmware_md5(" + std::to_string(length) + ")");
  return read_back_as(image_md5, digest);
}

Problem Fake_Device::read_mtd_firmware_sha256(std::uint64_t length,
                                              const Progress_Console& /*console*/,
                                              std::string* digest) {
  log("read_mtd_firmware_sha256(" + std::to_string(length) + ")");
  return read_back_as(image_sha256, digest);
}

Problem Fake_Device::get_mtd_firmware_version(std::string* version) {
  log("get_mtd_firmware_version()");
  if (!recorded_version) return Problem("mtd_dumpxenv2.bash firmware_version failed");
  *version = *recorded_version;
  return {};
}

Problem Fake_Device::set_mtd_firmware_version(const std::string& value) {
  log("set_mtd_firmware_version(" + value + ")");
  if (version_set_fails) return Problem("mtd_setxenv2str.bash firmware_version failed");
  // With set_keeps_nothing the set succeeds, yet the next get returns the old value.
  if (!set_keeps_nothing) recorded_version = value;
  return {};
}

Problem Fake_Device::set_mtd_firmware_checksum(const std::string& value) {
  log("set_mtd_firmware_checksum(" + value + ")");
  // An empty value is a removal, governed by remove_fails instead of checksum_set_fails.
  if (value.empty() ? remove_fails : checksum_set_fails) {
    return Problem(value.empty() ? "mtd_unsetxenv2.bash checksum failed"
                                 : "mtd_setxenv2str.bash checksum failed");
  }
  // A removal always clears the record, even with set_keeps_nothing.
  if (value.empty() || !set_keeps_nothing) recorded_checksum = value;
  return {};
}
