// One update, from "is it installed already?" to recording the new image, stopping at the
// first step that decides the run and reporting it with one notice.
#ifndef MTD_UPDATE_MAIN_UPDATE_SEQUENCE_H_
#define MTD_UPDATE_MAIN_UPDATE_SEQUENCE_H_

#include <string>

// Runs the whole update for the manifest's checksum text, which names the image.
void update_firmware(const std::string& checksum);

// True when the device records exactly `checksum` as installed.
bool is_firmware_current(const std::string& checksum);

// Writes the image only when it verifies against its own name; otherwise says why on
// standard error before the notice.
void check_and_write_firmware(const std::string& checksum);

// Checks that the image can be written, removes the old record, erases and writes the
// partition, reads it back and records `checksum` only when the flash holds the image.
void write_firmware_and_record(const std::string& checksum);

#endif  // MTD_UPDATE_MAIN_UPDATE_SEQUENCE_H_
