#include "device/mtd_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "device/command_template.h"
#include "pipe/pipe_reader.h"

namespace {

// Runs `command` through /bin/sh; true only when it ended with status 0.
bool run_system(const std::string& command) {
  // The tools write straight to our standard output; our own lines must come out first.
  fflush(stdout);
  return std::system(command.c_str()) == 0;
}

// The bytes the environment dump is split at, so a text holding one could never be read
// back as recorded.
bool has_white_space(const std::string& text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string::npos;
}

}  // namespace

std::string get_mtd_firmware_checksum() {
  std::string checksum;
  std::istringstream dump(run_command_text("mtd_dumpxenv2.bash | grep checksum"));
  // A failed extraction at the end leaves the last word in place.
  while (dump) dump >> checksum;
  printf("get_mtd_firmware_checksum(%s)\n", checksum.c_str());
  return checksum;
}

bool check_update_file(const std::string& path) {
  if (has_white_space(path)) return false;
  // md5sum prints nothing for a path ending in "/", and "" would equal its empty name.
  const std::string name = get_file_basename(path);
  if (name.empty()) return false;
  return get_file_md5sum(path) == name;
}

std::string get_file_md5sum(const std::string& path) {
  return run_command_trimmed(format_command("md5sum %s% | cut -d' ' -f1", path));
}

std::string get_file_basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_mtd_firmware(const std::string& image) {
  if (!run_system("flash_erase /dev/mtd5 0 1784")) return false;
  return run_system(format_command("nandwrite -s 0 /dev/mtd5 %s%", image));
}

void set_mtd_firmware_checksum(const std::string& value) {
  if (value.empty()) {
    run_system("mtd_unsetxenv2.bash checksum");
  } else {
    run_system(format_command("mtd_setxenv2str.bash checksum %s%", value));
  }
}
