#include "device/mtd_firmware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "device/command_template.h"
#include "device/eraseblock_map.h"
#include "device/mtd_geometry.h"
#include "device/stored_file.h"
#include "pipe/pipe_reader.h"

namespace {

// Where the kernel describes the partition. Test builds put a simulated device's system
// root in front; a device build reads the kernel's own.
constexpr const char* kMtd5Sysfs = MTD_UPDATE_SYSTEM_ROOT "/sys/class/mtd/mtd5";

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

std::optional<std::string> open_update_file(const std::string& path, Image_File* image) {
  // The path's own text first, and never in the reason: it could break the line.
  if (has_white_space(path)) return "the path holds white space";
  // A word that tools and scripts may take for an option when it reaches them as an
  // argument, as the recorded text does; no package names its image so.
  if (path[0] == '-') return "the path begins with \"-\"";
  // Reading would wait for ever on a FIFO, a device or a file the kernel never ends.
  if (std::optional<std::string> file = open_stored_file(path, image)) return file;
  const std::string name = get_file_basename(path);
  if (!is_md5_digest(name)) {
    *image = Image_File();
    return "the name is not an MD5 digest: " + name;
  }
  return std::nullopt;
}

std::optional<std::string> image_digest_refusal(const Image_File& image, const std::string& name) {
  const std::string digest = get_image_md5sum(image);
  if (digest.empty()) return "md5sum gave no digest of " + name;
  if (digest != name) return "the content's digest " + digest + " differs from the name " + name;
  return std::nullopt;
}

bool check_update_file(const std::string& path, std::string* reason) {
  Image_File image;
  std::optional<std::string> refusal = open_update_file(path, &image);
  if (!refusal) refusal = image_digest_refusal(image, get_file_basename(path));
  *reason = refusal.value_or("");
  return !refusal;
}

std::string get_image_md5sum(const Image_File& image) {
  // The descriptor's name holds nothing md5sum would escape, whatever the image is called.
  const Inherited_Image inherited(image);
  return run_command_trimmed(format_command("md5sum %s% | cut -d' ' -f1", image.tool_path()));
}

std::string get_file_basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_tool_on_path(const std::string& name, const std::string& search_path) {
  std::istringstream entries(search_path);
  for (std::string folder; std::getline(entries, folder, ':');) {
    if (folder.empty() || folder[0] != '/') continue;
    std::string file = folder;
    file += "/";
    file += name;
    struct stat info {};
    if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> missing_tool(const std::string& search_path) {
  std::vector<std::string> tools = {"mtd_dumpxenv2.bash", "grep", "md5sum", "cut",
                                    "mtd_unsetxenv2.bash", "flash_erase", "nandwrite",
                                    "nanddump", "mtd_setxenv2str.bash"};
  if (read_mtd_geometry(kMtd5Sysfs)) tools.emplace_back("mtdinfo");
  const auto missing = std::find_if(tools.begin(), tools.end(), [&](const std::string& tool) {
    return !is_tool_on_path(tool, search_path);
  });
  if (missing == tools.end()) return std::nullopt;
  return *missing;
}

std::string check_firmware_fits(std::uint64_t image_size) {
  // Even where nothing is known of the flash: an empty image writes nothing and reads back
  // as the digest of nothing, which is the name an empty image verifies against.
  if (image_size == 0) return "image is empty";
  const std::optional<Mtd_Geometry> geometry = read_mtd_geometry(kMtd5Sysfs);
  if (!geometry) return "";
  return image_misfit(*geometry, count_erased_bad_blocks(*geometry), image_size);
}

bool write_mtd_firmware(const Image_File& image) {
  if (!run_system("flash_erase /dev/mtd5 0 1784")) return false;
  // Exactly the verified size: a package file that grew since would otherwise be written on
  // past the erased range.
  const std::string size = "--input-size=" + std::to_string(image.size());
  const Inherited_Image inherited(image);
  return run_system(format_command(("nandwrite -m -s 0 " + size + " /dev/mtd5 %s%").c_str(),
                                   image.tool_path()));
}

std::string read_mtd_firmware_md5(std::uint64_t length) {
  return run_command_trimmed(
      format_command("nanddump -q --bb=skipbad --omitoob -s 0 -l %s% /dev/mtd5 | md5sum | cut -d' ' -f1",
                     std::to_string(length)));
}

std::string read_mtd_firmware_sha256(std::uint64_t length) {
  return run_command_trimmed(format_command(
      "nanddump -q --bb=skipbad --omitoob -s 0 -l %s% /dev/mtd5 | openssl dgst -sha256 -r | cut -d' ' -f1",
      std::to_string(length)));
}

std::optional<std::string> get_mtd_firmware_version() {
  // The dump prints nothing both when none is recorded and when it fails; the line after it
  // tells the two apart, so a store that cannot be read never passes for one without a
  // version.
  const std::string printed = run_command_text("mtd_dumpxenv2.bash firmware_version && echo end");
  const std::string prefix = "firmware_version ";
  const std::string end = "end\n";
  if (printed == end) return "";
  if (printed.size() <= prefix.size() + end.size() || printed.compare(0, prefix.size(), prefix) != 0 ||
      printed.compare(printed.size() - end.size(), end.size(), end) != 0) {
    return std::nullopt;
  }
  const std::string line = printed.substr(prefix.size(), printed.size() - prefix.size() - end.size());
  if (line.back() != '\n' || has_white_space(line.substr(0, line.size() - 1))) return std::nullopt;
  return line.substr(0, line.size() - 1);
}

bool set_mtd_firmware_version(const std::string& value) {
  return run_system(format_command("mtd_setxenv2str.bash firmware_version %s%", value));
}

bool set_mtd_firmware_checksum(const std::string& value) {
  if (value.empty()) return run_system("mtd_unsetxenv2.bash checksum");
  return run_system(format_command("mtd_setxenv2str.bash checksum %s%", value));
}
