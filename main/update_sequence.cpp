#include "main/update_sequence.h"

#include <optional>

#include "device/mtd_firmware.h"
#include "main/print_notice.h"

namespace {

constexpr const char* kChecksumError = "update file checksum error!!!";
constexpr const char* kWriteError = "write new firware error!!!";

// Why an image cannot be written, found before anything on the device is touched.
struct Refusal {
  const char* notice;  // cppcheck-suppress unusedStructMember
  std::string summary;  // cppcheck-suppress unusedStructMember
};

Run_Report installed(const std::string& checksum) {
  return {Run_Verdict::kInstalled, "already installed: the device records " + checksum};
}

std::string bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

// Checks the image named by `checksum` as far as it can be checked without touching the
// device: its digest against its name, then its size against the partition. Sets `size`
// when nothing stands in the way.
std::optional<Refusal> find_refusal(const std::string& checksum, std::uint64_t* size) {
  std::string reason = update_file_precheck(checksum);
  if (reason.empty()) {
    // The digest reads the whole image: on a slow stick that takes a while.
    const std::optional<std::uint64_t> file_size = get_file_size(checksum);
    print_reason("reading " + checksum + " (" + bytes(file_size.value_or(0)) +
                 ") for its digest");
    reason = update_file_digest_refusal(checksum);
  }
  if (!reason.empty()) return Refusal{kChecksumError, "update file checksum error: " + reason};
  // Everything that can be known before the erase is checked before it: once it starts,
  // the old firmware is gone.
  const std::optional<std::uint64_t> verified_size = get_file_size(checksum);
  if (!verified_size) {
    return Refusal{kWriteError, "not written: " + checksum + " is no longer a regular file"};
  }
  const std::string misfit = check_firmware_fits(*verified_size);
  if (!misfit.empty()) return Refusal{kWriteError, "not written: " + misfit};
  *size = *verified_size;
  return std::nullopt;
}

Run_Report fail_write(const std::string& summary) {
  print_notice(kWriteError);
  return {Run_Verdict::kFailed, "write failed: " + summary};
}

}  // namespace

Run_Report update_firmware(const std::string& checksum) {
  if (is_firmware_current(checksum)) {
    print_notice("firmware had already update!!!");
    return installed(checksum);
  }
  return check_and_write_firmware(checksum);
}

Run_Report check_firmware_update(const std::string& checksum) {
  if (is_firmware_current(checksum)) return installed(checksum);
  std::uint64_t size = 0;
  if (const std::optional<Refusal> refusal = find_refusal(checksum, &size)) {
    return {Run_Verdict::kRefused, refusal->summary};
  }
  return {Run_Verdict::kWritable,
          "would write " + checksum + " (" + bytes(size) + ") to /dev/mtd5"};
}

bool is_firmware_current(const std::string& checksum) {
  return get_mtd_firmware_checksum() == checksum;
}

Run_Report check_and_write_firmware(const std::string& checksum) {
  std::uint64_t size = 0;
  if (const std::optional<Refusal> refusal = find_refusal(checksum, &size)) {
    print_notice(refusal->notice);
    return {Run_Verdict::kRefused, refusal->summary};
  }
  return write_firmware_and_record(checksum, size);
}

Run_Report write_firmware_and_record(const std::string& checksum, std::uint64_t size) {
  // The old record must go before the erase: a recorded text has to mean the flash holds
  // that image, and from here on it no longer does.
  if (!set_mtd_firmware_checksum("")) {
    print_notice(kWriteError);
    return {Run_Verdict::kRefused,
            "not written: cannot remove the recorded checksum; nothing was erased"};
  }
  if (!write_mtd_firmware(checksum)) {
    return fail_write("the flash tools failed on " + checksum +
                      "; nothing is recorded, the next run writes it again");
  }
  // The tools can succeed while the flash does not hold the image: a block that failed to
  // erase, a page that failed to program, an image file changed since it was verified. Only
  // what reads back as the verified digest is recorded.
  print_reason("reading back " + bytes(size) + " of /dev/mtd5");
  const std::string expected = get_file_basename(checksum);
  const std::string found = read_mtd_firmware_md5(size);
  if (found != expected) {
    return fail_write("/dev/mtd5 reads back as " +
                      (found.empty() ? std::string("nothing") : found) +
                      ", not the image's digest " + expected + "; nothing was recorded");
  }
  if (!set_mtd_firmware_checksum(checksum)) {
    return {Run_Verdict::kNotRecorded, "written but not recorded: " + checksum + " (" +
                                           bytes(size) +
                                           ") read back equal, but the record could not be "
                                           "written; the next run writes it again"};
  }
  return {Run_Verdict::kUpdated,
          "updated: " + checksum + " (" + bytes(size) + ") written, read back equal, recorded"};
}
