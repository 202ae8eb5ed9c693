#include "device/mtd_firmware.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "device/eraseblock_map.h"
#include "device/mtd_geometry.h"
#include "package/package_text.h"
#include "sys/command_relay.h"
#include "sys/command_template.h"
#include "sys/function_ref.h"
#include "sys/pipe_reader.h"
#include "sys/text_pieces.h"
#include "sys/tool_path.h"

namespace {

// Where the kernel describes the partition, under `system_root` ("" on a device).
std::string partition_sysfs_folder(const std::string& system_root) {
  return system_root + "/sys/class/mtd/" + kFirmwarePartition;
}

// The bad blocks of the erased range from the kernel's own table, asked block by block:
// that also sees a block the kernel holds bad only in memory, which sysfs's count leaves
// out. Where the map cannot be had, the count of the whole partition stands in for it.
std::optional<Bad_Block_Count> count_erased_bad_blocks(const Mtd_Geometry& geometry) {
  // With its messages: mtdinfo exits 0 and prints a whole map when the kernel stops
  // answering part-way, so only they tell such a map from one without bad blocks.
  const std::optional<std::uint64_t> in_map = count_bad_blocks_in_map(
      run_command_text("mtdinfo " + firmware_device() + " -M 2>&1"), kErasedBlocks);
  if (in_map) return Bad_Block_Count{*in_map, "mtdinfo's eraseblock map"};
  if (geometry.bad_blocks) {
    return Bad_Block_Count{*geometry.bad_blocks, "sysfs bad_blocks of the whole partition"};
  }
  return std::nullopt;
}

// The eraseblocks libmtd names in its messages on a failed erase or write ("MEMERASE64
// ioctl failed for eraseblock 7 (mtd5)", "MEMWRITE ioctl failed for eraseblock 7 (mtd5)"):
// the tools go on past such a block and may still exit 0, and their status never says which
// block it was, which is what tells a worn block from a passing fault.
std::vector<std::uint64_t> failed_eraseblocks(const std::string& messages) {
  const std::string marker = " ioctl failed for eraseblock ";
  std::vector<std::uint64_t> blocks;
  for (std::size_t at = messages.find(marker); at != std::string::npos;
       at = messages.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    const std::size_t end =
        std::min(messages.find_first_not_of("0123456789", digits), messages.size());
    if (end - digits > 9) continue;
    const std::optional<std::uint64_t> block =
        number_of(std::string_view(messages).substr(digits, end - digits));
    if (block && std::find(blocks.begin(), blocks.end(), *block) == blocks.end()) {
      blocks.push_back(*block);
    }
  }
  return blocks;
}

// Digests the first `length` bytes of the partition with `digester`, which prints the
// digest as its first word; the dump passes through this process, which shows how far it came.
Problem read_back(std::uint64_t length, const std::string& digester,
                  const Progress_Console& console, std::string* digest) {
  Progress progress("read-back", length, console.terminal);
  print_progress(console, progress.advance(0));
  std::uint64_t read = 0;
  const std::string found = relay_command(
      format_command(
          ("nanddump -q --bb=skipbad --omitoob -s 0 -l %s% " + firmware_device()).c_str(),
          std::to_string(length)),
      digester + " | cut -d' ' -f1", [&](std::uint64_t passed) {
        read = passed;
        print_progress(console, progress.advance(passed));
      });
  // A dump that ended early is no whole read-back.
  print_progress(console, read >= length ? progress.finish() : progress.stop());
  if (found.empty()) return Problem("the read-back of " + firmware_device() + " gave no digest");
  *digest = found;
  return {};
}

// Runs the flash tool `command` as the phase `progress`, its standard output kept from the
// console: the lines `counted` takes show as the phase's progress; any other reaches our
// standard output as before, on a line of its own, as do the tool's messages on standard
// error, which `*messages` gathers. True when the tool exited 0.
bool run_tool_phase(const std::string& command, const Progress_Console& console, Progress* progress,
                    Function_Ref<bool(const std::string&)> counted, std::string* messages) {
  print_progress(console, progress->advance(0));
  const bool succeeded = run_system_reading_output(
      command,
      Tool_Output{[&](const std::string& line) {
                    if (line.empty() || counted(line)) return;
                    print_progress(console, progress->before_message());
                    fputs((line + "\n").c_str(), stdout);
                    fflush(stdout);
                    print_progress(console, progress->after_message());
                  },
                  [&] { print_progress(console, progress->before_message()); },
                  [&] { print_progress(console, progress->after_message()); }},
      messages);
  print_progress(console, succeeded ? progress->finish() : progress->stop());
  return succeeded;
}

}  // namespace

Problem get_mtd_firmware_checksum(std::string* text) {
  // Piped into grep, the dump's status would be lost to grep's: its output goes through a
  // variable instead, and its status follows grep's lines as the last line.
  return recorded_checksum(
      run_command_text(
          "dump=$(mtd_dumpxenv2.bash); status=$?; printf '%s\\n' \"$dump\" | grep checksum; "
          "echo \"$status\""),
      text);
}

Problem recorded_checksum(const std::string& printed, std::string* text) {
  text->clear();
  // Without the last line the shell did not get that far.
  if (printed.empty() || printed.back() != '\n') {
    return Problem("mtd_dumpxenv2.bash could not be run");
  }
  const std::string body = printed.substr(0, printed.size() - 1);
  const std::size_t last_break = body.find_last_of('\n');
  const std::string status = last_break == std::string::npos ? body : body.substr(last_break + 1);
  if (status != "0") return Problem("mtd_dumpxenv2.bash exited " + status);
  // grep's lines: the last word they hold.
  const std::vector<std::string_view> words =
      words_of(std::string_view(body).substr(0, last_break == std::string::npos ? 0 : last_break));
  if (!words.empty()) *text = words.back();
  return {};
}

Problem missing_tool(const std::string& search_path, const std::string& system_root) {
  std::vector<std::string> tools = {"mtd_dumpxenv2.bash",  "grep",        "md5sum",    "cut",
                                    "mtd_unsetxenv2.bash", "flash_erase", "nandwrite", "nanddump",
                                    "mtd_setxenv2str.bash"};
  if (read_mtd_geometry(partition_sysfs_folder(system_root))) tools.emplace_back("mtdinfo");
  const auto missing = std::find_if(tools.begin(), tools.end(), [&](const std::string& tool) {
    return !is_tool_on_path(tool, search_path);
  });
  if (missing == tools.end()) return {};
  return Problem(*missing + " is not an executable file on PATH");
}

Problem check_firmware_fits(std::uint64_t image_size, const std::string& system_root) {
  // Even where nothing is known of the flash: an empty image writes nothing and reads back
  // as the digest of nothing, which is the name an empty image verifies against.
  if (image_size == 0) return Problem("image is empty");
  const std::optional<Mtd_Geometry> geometry =
      read_mtd_geometry(partition_sysfs_folder(system_root));
  if (!geometry) return {};
  return image_misfit(*geometry, count_erased_bad_blocks(*geometry), image_size);
}

Problem write_mtd_firmware(const Image_File& image, const Progress_Console& console,
                           std::vector<std::uint64_t>* failed_blocks) {
  const std::string device = firmware_device();
  std::string messages;
  Progress erase("erase", kErasedBlocks, console.terminal);
  std::uint64_t erased = 0;
  const bool erased_all = run_tool_phase(
      "flash_erase " + device + " 0 " + std::to_string(kErasedBlocks), console, &erase,
      [&](const std::string& line) {
        if (!is_erase_line(line)) return false;
        print_progress(console, erase.advance(++erased));
        return true;
      },
      &messages);
  Problem failed;
  if (!erased_all) failed = Problem("flash_erase failed on " + device);
  if (erased_all) {
    // Exactly the verified size: a package file that grew since would otherwise be written
    // on past the erased range.
    const std::string size = "--input-size=" + std::to_string(image.size());
    const Inherited_Image inherited(image);
    Progress writing("write", image.size(), console.terminal);
    const bool wrote = run_tool_phase(
        format_command(("nandwrite -m -s 0 " + size + " " + device + " %s%").c_str(),
                       image.tool_path()),
        console, &writing,
        [&](const std::string& line) {
          const std::optional<std::uint64_t> offset = written_block_offset(line);
          if (!offset) return false;
          print_progress(console, writing.advance(*offset));
          return true;
        },
        &messages);
    if (!wrote) failed = Problem("nandwrite failed on " + device);
  }
  *failed_blocks = failed_eraseblocks(messages);
  return failed;
}

Problem read_mtd_firmware_md5(std::uint64_t length, const Progress_Console& console,
                              std::string* digest) {
  return read_back(length, "md5sum", console, digest);
}

Problem read_mtd_firmware_sha256(std::uint64_t length, const Progress_Console& console,
                                 std::string* digest) {
  return read_back(length, "openssl dgst -sha256 -r", console, digest);
}

bool is_erase_line(const std::string& line) {
  // "Erasing 128 Kibyte @ 1a0000 -- 12 % complete ", rewritten after a carriage return for
  // each block, and "flash_erase: Skipping bad block at 001a0000" for a bad one.
  return (line.compare(0, 8, "Erasing ") == 0 && line.find(" Kibyte @ ") != std::string::npos) ||
         line.compare(0, 31, "flash_erase: Skipping bad block") == 0;
}

std::optional<std::uint64_t> written_block_offset(const std::string& line) {
  // "Writing data to block 7 at offset 0xe000", printed as each eraseblock is begun.
  const std::string start = "Writing data to block ";
  const std::string at = " at offset ";
  if (line.compare(0, start.size(), start) != 0) return std::nullopt;
  const std::size_t offset = line.find(at, start.size());
  if (offset == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(line).substr(offset + at.size());
  // printf's %#llx: "0x" before any value but 0.
  if (digits.size() > 2 && (digits.compare(0, 2, "0x") == 0 || digits.compare(0, 2, "0X") == 0)) {
    digits.remove_prefix(2);
  }
  return number_of(digits, 16);
}

Problem recorded_version(const std::string& dump, std::string* version) {
  const std::string name = "firmware_version";
  constexpr const char* kLineBlanks = " \t\r";
  std::string found;
  int lines = 0;
  for (const std::string_view line : text_pieces(dump, '\n')) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::string rest(line.substr(name.size()));
    // Another variable whose name only starts with this one.
    if (!rest.empty() && rest.find_first_of(" \t=") != 0) continue;
    if (++lines > 1) return Problem("the dump names firmware_version on more than one line");
    // "NAME VALUE", "NAME = VALUE" or "NAME=VALUE": the value is one word after the name.
    rest.erase(0, rest.find_first_not_of(kLineBlanks));
    if (!rest.empty() && rest[0] == '=') rest.erase(0, rest.find_first_not_of(kLineBlanks, 1));
    rest.erase(rest.find_last_not_of(kLineBlanks) + 1);
    if (rest.empty() || !is_recordable(rest)) {
      return Problem("the dump gives firmware_version no single word");
    }
    found = rest;
  }
  *version = found;
  return {};
}

Problem get_mtd_firmware_version(std::string* version) {
  // The dump prints nothing both when none is recorded and when it fails; the line after it
  // tells the two apart, so a store that cannot be read never passes for one without a
  // version.
  const std::string printed = run_command_text("mtd_dumpxenv2.bash firmware_version && echo end");
  const std::string end = "end\n";
  if (printed.size() < end.size() ||
      printed.compare(printed.size() - end.size(), end.size(), end) != 0 ||
      (printed.size() > end.size() && printed[printed.size() - end.size() - 1] != '\n')) {
    return Problem("mtd_dumpxenv2.bash firmware_version failed");
  }
  return recorded_version(printed.substr(0, printed.size() - end.size()), version);
}

Problem set_mtd_firmware_version(const std::string& value) {
  if (run_system(format_command("mtd_setxenv2str.bash firmware_version %s%", value))) return {};
  return Problem("mtd_setxenv2str.bash firmware_version failed");
}

Problem set_mtd_firmware_checksum(const std::string& value) {
  if (value.empty()) {
    if (run_system("mtd_unsetxenv2.bash checksum")) return {};
    return Problem("mtd_unsetxenv2.bash checksum failed");
  }
  if (run_system(format_command("mtd_setxenv2str.bash checksum %s%", value))) return {};
  return Problem("mtd_setxenv2str.bash checksum failed");
}
