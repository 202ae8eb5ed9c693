#include "main/update_sequence.h"

#include "device/mtd_firmware.h"
#include "main/print_notice.h"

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
  if (!check_update_file(checksum)) {
    print_notice("update file checksum error!!!");
    return;
  }
  write_firmware_and_record(checksum);
}

void write_firmware_and_record(const std::string& checksum) {
  // A failed or cut-off write must not leave the old image recorded over a partition that
  // no longer holds it; an empty value removes the record.
  set_mtd_firmware_checksum("");
  if (!write_mtd_firmware(checksum)) {
    print_notice("write new firware error!!!");
    return;
  }
  set_mtd_firmware_checksum(checksum);
}
