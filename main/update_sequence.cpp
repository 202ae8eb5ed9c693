#include "main/update_sequence.h"

#include <cstdint>
#include <optional>

#include "device/mtd_firmware.h"
#include "main/print_notice.h"

namespace {

void refuse_write(const std::string& reason) {
  print_reason(reason);
  print_notice("write new firware error!!!");
}

}  // namespace

void update_firmware(const std::string& checksum) {
  if (is_firmware_current(checksum)) {
    print_notice("firmware had already update!!!");
    return;
  }
  check_and_write_firmware(checksum);
}

bool is_firmware_current(const std::string& checksum) {
  return get_mtd_firmware_checksum() == checksum;
}

void check_and_write_firmware(const std::string& checksum) {
  std::string reason;
  if (!check_update_file(checksum, &reason)) {
    print_reason(reason);
    print_notice("update file checksum error!!!");
    return;
  }
  write_firmware_and_record(checksum);
}

void write_firmware_and_record(const std::string& checksum) {
  // Everything that can be known before the erase is checked before it: once it starts,
  // the old firmware is gone.
  const std::optional<std::uint64_t> size = get_file_size(checksum);
  if (!size) {
    refuse_write("image is no longer a regular file");
    return;
  }
  const std::string misfit = check_firmware_fits(*size);
  if (!misfit.empty()) {
    refuse_write(misfit);
    return;
  }
  // The old record must go before the erase: a recorded text has to mean the flash holds
  // that image, and from here on it no longer does.
  if (!set_mtd_firmware_checksum("")) {
    refuse_write("cannot remove the recorded checksum; nothing was erased");
    return;
  }
  if (!write_mtd_firmware(checksum)) {
    print_notice("write new firware error!!!");
    return;
  }
  // The tools can succeed while the flash does not hold the image: a block that failed to
  // erase, a page that failed to program, an image file changed since it was verified. Only
  // what reads back as the verified digest is recorded.
  const std::string expected = get_file_basename(checksum);
  const std::string found = read_mtd_firmware_md5(*size);
  if (found != expected) {
    refuse_write("/dev/mtd5 reads back as " + (found.empty() ? std::string("nothing") : found) +
                 ", not the image's digest " + expected + "; nothing was recorded");
    return;
  }
  if (!set_mtd_firmware_checksum(checksum)) {
    print_reason("the image is written but could not be recorded; the next run writes it again");
  }
}
