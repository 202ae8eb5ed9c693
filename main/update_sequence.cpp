#include "main/update_sequence.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "device/mtd_firmware.h"
#include "device/mtd_geometry.h"
#include "device/update_file.h"
#include "main/notices.h"
#include "main/print_notice.h"

namespace {

// Why an image cannot be written, found before anything on the device is touched.
struct Refusal {
  const char* notice;   // cppcheck-suppress unusedStructMember
  std::string summary;  // cppcheck-suppress unusedStructMember
};

Run_Report installed(const std::string& checksum) {
  return {Run_Verdict::kInstalled, "already installed: the device records " + checksum};
}

std::string bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

// The image as the run will verify and write it: a sealed copy, read once from `package`,
// where memory allows; else `package` itself. A refusal when the package cannot be read.
std::optional<Refusal> take_image(Image_File package, Update_Image* image) {
  image->direct_reason = copy_memory_shortage(package.size(), available_memory(read_meminfo()));
  Image_File copy;
  if (!image->direct_reason) image->direct_reason = create_image_copy(package.size(), &copy);
  if (image->direct_reason) {
    image->file = std::move(package);
    return std::nullopt;
  }
  if (std::optional<std::string> why = fill_image_copy(package, &copy)) {
    return Refusal{kChecksumErrorNotice, "update file checksum error: " + *why};
  }
  image->file = std::move(copy);
  return std::nullopt;
}

// On a device that holds trusted keys: whether the package is what one of them signed, and
// not older than what is installed.
std::optional<std::string> find_authenticity_refusal(const Manifest_Claims& claims,
                                                     const std::string& search_path,
                                                     Package_Authenticity* authenticity) {
  if (std::optional<std::string> why = authenticity_refusal(read_trusted_keys(kTrustedKeysFolder),
                                                            claims, search_path, authenticity)) {
    return why;
  }
  if (!authenticity->required) return std::nullopt;
  const std::optional<std::string> recorded = get_mtd_firmware_version();
  if (!recorded) return std::string("the recorded firmware_version cannot be read");
  return rollback_refusal(authenticity->version, *recorded);
}

// Checks the package as far as it can be checked without touching the device, cheapest
// first: its signature where the device requires one, the image's name and file, the tools,
// its size against the partition, then its digests. Sets `image` when nothing stands in the
// way.
std::optional<Refusal> find_refusal(const std::string& checksum, const Manifest_Claims& claims,
                                    Update_Image* image) {
  const char* path = std::getenv("PATH");
  const std::string search_path = path != nullptr ? path : "";
  if (const std::optional<std::string> reason =
          find_authenticity_refusal(claims, search_path, &image->authenticity)) {
    return Refusal{kChecksumErrorNotice, "update file checksum error: " + *reason};
  }
  Image_File package;
  if (const std::optional<std::string> reason = open_update_file(checksum, &package)) {
    return Refusal{kChecksumErrorNotice, "update file checksum error: " + *reason};
  }
  // Everything that can be known before the erase is checked before it: once it starts,
  // the old firmware is gone.
  if (const std::optional<std::string> tool = missing_tool(search_path)) {
    return Refusal{kWriteErrorNotice,
                   "not written: " + *tool + " is not an executable file on PATH"};
  }
  // From the size the file was opened with, before a byte is read: a huge sparse file is
  // refused at once rather than after hours of digesting.
  if (const std::optional<std::string> misfit = check_firmware_fits(package.size())) {
    return Refusal{kWriteErrorNotice, "not written: " + *misfit};
  }
  // The copy and the digest read the whole image: on a slow stick that takes a while.
  print_reason("reading " + checksum + " (" + bytes(package.size()) + ") for its digest");
  if (std::optional<Refusal> unread = take_image(std::move(package), image)) return unread;
  if (const std::optional<std::string> reason =
          image_digest_refusal(image->file, get_file_basename(checksum))) {
    return Refusal{kChecksumErrorNotice, "update file checksum error: " + *reason};
  }
  if (image->authenticity.required) {
    if (const std::optional<std::string> reason =
            sha256_refusal(get_image_sha256(image->file), image->authenticity.sha256)) {
      return Refusal{kChecksumErrorNotice, "update file checksum error: " + *reason};
    }
  }
  return std::nullopt;
}

Run_Report fail_write(const std::string& summary) {
  print_notice(kWriteErrorNotice);
  return {Run_Verdict::kFailed, "write failed: " + summary};
}

}  // namespace

Run_Report update_firmware(const std::string& checksum, const Manifest_Claims& claims) {
  if (is_firmware_current(checksum)) {
    print_notice(kAlreadyUpdatedNotice);
    return installed(checksum);
  }
  return check_and_write_firmware(checksum, claims);
}

Run_Report check_firmware_update(const std::string& checksum, const Manifest_Claims& claims) {
  if (is_firmware_current(checksum)) return installed(checksum);
  Update_Image image;
  if (const std::optional<Refusal> refusal = find_refusal(checksum, claims, &image)) {
    return {Run_Verdict::kRefused, refusal->summary};
  }
  const std::string how =
      image.direct_reason ? " directly from the package: " + *image.direct_reason : "";
  return {Run_Verdict::kWritable, "would write " + checksum + " (" + bytes(image.file.size()) +
                                      ") to " + firmware_device() + how +
                                      signed_by(image.authenticity)};
}

bool is_firmware_current(const std::string& checksum) {
  return get_mtd_firmware_checksum() == checksum;
}

Run_Report check_and_write_firmware(const std::string& checksum, const Manifest_Claims& claims) {
  Update_Image image;
  if (const std::optional<Refusal> refusal = find_refusal(checksum, claims, &image)) {
    print_notice(refusal->notice);
    return {Run_Verdict::kRefused, refusal->summary};
  }
  return write_firmware_and_record(checksum, image);
}

Run_Report write_firmware_and_record(const std::string& checksum, const Update_Image& image) {
  const std::uint64_t size = image.file.size();
  if (image.direct_reason) {
    // Said before anything is touched: from here on, pulling the medium costs the firmware.
    print_reason("writing directly from the package: " + *image.direct_reason +
                 "; keep the medium in place until the update ends");
  }
  // The old record must go before the erase: a recorded text has to mean the flash holds
  // that image, and from here on it no longer does.
  if (!set_mtd_firmware_checksum("")) {
    print_notice(kWriteErrorNotice);
    return {Run_Verdict::kRefused,
            "not written: cannot remove the recorded checksum; nothing was erased"};
  }
  if (!write_mtd_firmware(image.file)) {
    return fail_write("the flash tools failed on " + checksum +
                      "; nothing is recorded, the next run writes it again");
  }
  // The tools can succeed while the flash does not hold the image: a block that failed to
  // erase, a page that failed to program, a package file changed since it was verified
  // when it is written directly. Only
  // what reads back as the verified digest is recorded.
  print_reason("reading back " + bytes(size) + " of " + firmware_device());
  const Package_Authenticity& authenticity = image.authenticity;
  // Where signatures are required the flash must hold what was signed, by the signed digest.
  const std::string expected =
      authenticity.required ? authenticity.sha256 : get_file_basename(checksum);
  const std::string found =
      authenticity.required ? read_mtd_firmware_sha256(size) : read_mtd_firmware_md5(size);
  if (found != expected) {
    return fail_write(firmware_device() + " reads back as " +
                      (found.empty() ? std::string("nothing") : found) +
                      ", not the image's digest " + expected + "; nothing was recorded");
  }
  // The version first: a recorded checksum must mean the flash holds that image, and on a
  // device that requires signatures that image's version is recorded with it.
  const std::string unrecorded = "written but not recorded: " + checksum + " (" + bytes(size) +
                                 ") read back equal, but the record could not be written; the "
                                 "next run writes it again";
  if (authenticity.version && !set_mtd_firmware_version(std::to_string(*authenticity.version))) {
    return {Run_Verdict::kNotRecorded, unrecorded};
  }
  if (!set_mtd_firmware_checksum(checksum)) return {Run_Verdict::kNotRecorded, unrecorded};
  return {Run_Verdict::kUpdated, "updated: " + checksum + " (" + bytes(size) +
                                     ") written, read back equal, recorded" +
                                     signed_by(authenticity)};
}
