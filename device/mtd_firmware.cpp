#include "device/mtd_firmware.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "device/command_template.h"
#include "device/eraseblock_map.h"
#include "device/mtd_geometry.h"
#include "device/stored_file.h"
#include "pipe/pipe_reader.h"

namespace {

// Where the kernel describes the partition. Test builds put a simulated device's system
// root in front; a device build reads the kernel's own.
constexpr const char* kMtd5Sysfs = MTD_UPDATE_SYSTEM_ROOT "/sys/class/mtd/mtd5";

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

// md5sum prints a digest as 32 lowercase hexadecimal digits.
bool is_md5_digest(const std::string& name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The bad blocks of the erased range from the kernel's own table, asked block by block:
// that also sees a block the kernel holds bad only in memory, which sysfs's count leaves
// out. Where the map cannot be had, the count of the whole partition stands in for it.
std::optional<Bad_Block_Count> count_erased_bad_blocks(const Mtd_Geometry& geometry) {
  // With its messages: mtdinfo exits 0 and prints a whole map when the kernel stops
  // answering part-way, so only they tell such a map from one without bad blocks.
  const std::optional<std::uint64_t> in_map =
      count_bad_blocks_in_map(run_command_text("mtdinfo /dev/mtd5 -M 2>&1"), kErasedBlocks);
  if (in_map) return Bad_Block_Count{*in_map, "mtdinfo's eraseblock map"};
  if (geometry.bad_blocks) {
    return Bad_Block_Count{*geometry.bad_blocks, "sysfs bad_blocks of the whole partition"};
  }
  return std::nullopt;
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

std::string update_file_precheck(const std::string& path) {
  // The path's own text first, and never in the reason: it could break the line.
  if (has_white_space(path)) return "the path holds white space";
  // md5sum would take it for an option, and some options read standard input.
  if (path[0] == '-') return "the path begins with \"-\"";
  // md5sum would wait for ever on a FIFO, a device or a file the kernel never ends.
  std::string file = stored_file_refusal(path);
  if (!file.empty()) return file;
  const std::string name = get_file_basename(path);
  if (!is_md5_digest(name)) return "the name is not an MD5 digest: " + name;
  return "";
}

std::string update_file_digest_refusal(const std::string& path) {
  const std::string name = get_file_basename(path);
  const std::string digest = get_file_md5sum(path);
  if (digest.empty()) return "md5sum gave no digest of " + path;
  if (digest != name) return "the content's digest " + digest + " differs from the name " + name;
  return "";
}

bool check_update_file(const std::string& path, std::string* reason) {
  *reason = update_file_precheck(path);
  if (reason->empty()) *reason = update_file_digest_refusal(path);
  return reason->empty();
}

std::string get_file_md5sum(const std::string& path) {
  return run_command_trimmed(format_command("md5sum %s% | cut -d' ' -f1", path));
}

std::string get_file_basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> get_file_size(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string check_firmware_fits(std::uint64_t image_size) {
  // Even where nothing is known of the flash: an empty image writes nothing and reads back
  // as the digest of nothing, which is the name an empty image verifies against.
  if (image_size == 0) return "image is empty";
  const std::optional<Mtd_Geometry> geometry = read_mtd_geometry(kMtd5Sysfs);
  if (!geometry) return "";
  return image_misfit(*geometry, count_erased_bad_blocks(*geometry), image_size);
}

bool write_mtd_firmware(const std::string& image) {
  if (!run_system("flash_erase /dev/mtd5 0 1784")) return false;
  return run_system(format_command("nandwrite -m -s 0 /dev/mtd5 %s%", image));
}

std::string read_mtd_firmware_md5(std::uint64_t length) {
  return run_command_trimmed(
      format_command("nanddump -q --bb=skipbad --omitoob -s 0 -l %s% /dev/mtd5 | md5sum | cut -d' ' -f1",
                     std::to_string(length)));
}

bool set_mtd_firmware_checksum(const std::string& value) {
  if (value.empty()) return run_system("mtd_unsetxenv2.bash checksum");
  return run_system(format_command("mtd_setxenv2str.bash checksum %s%", value));
}
