#include "tests/update_bench.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/repeated_text.h"

const std::string kAlready = repeated_lines("firmware had already update!!!", 5);
const std::string kChecksumError = repeated_lines("update file checksum error!!!", 5);
const std::string kWriteError = repeated_lines("write new firware error!!!", 5);
const std::string kNone;

std::string log_line(const std::string& recorded) {
  return "get_mtd_firmware_checksum(" + recorded + ")\n";
}

// A final newline adds no empty line; "a\n\nb" gives "a", "", "b", and empty text gives no lines.
Lines split_lines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

namespace {

bool is_programs_own(const std::string& line) {
  // Kept lines are the record line or ones ending in "!!!", the program's fixed banners.
  return line.rfind("get_mtd_firmware_checksum(", 0) == 0 ||
         (line.size() >= 3 && line.compare(line.size() - 3, 3, "!!!") == 0);
}

// The command lines the device sees for the steps of one update of `checksum`, an image of
// `size` bytes.
std::map<std::string, std::string> step_commands(const std::string& checksum, std::size_t size) {
  // Descriptors appear as /proc/self/fd/N, matching how Sim_Device::commands() normalises them;
  // "digest" is the line the md5sum wrapper logs.
  return {{"dump", "mtd_dumpxenv2.bash"},
          {"digest", "md5sum /proc/self/fd/N"},
          {"map", "mtdinfo /dev/mtd5 -M"},
          {"unset", "mtd_unsetxenv2.bash checksum"},
          {"erase", "flash_erase /dev/mtd5 0 1784"},
          {"write",
           "nandwrite -m -s 0 --input-size=" + std::to_string(size) + " /dev/mtd5 /proc/self/fd/N"},
          {"readback",
           "nanddump -q --bb=skipbad --omitoob -s 0 -l " + std::to_string(size) + " /dev/mtd5"},
          {"set", "mtd_setxenv2str.bash checksum " + checksum}};
}

}  // namespace

std::string own_lines(const std::string& out) {
  std::string own;
  for (const std::string& line : split_lines(out)) {
    if (is_programs_own(line)) own += line + "\n";
  }
  return own;
}

std::string own_reasons(const std::string& err) {
  std::string own;
  for (const std::string& line : split_lines(err)) {
    if (line.rfind("mtd-update: ", 0) == 0) own += line + "\n";
  }
  return own;
}

std::string summary_line(const std::string& err) {
  std::string summary;
  for (const std::string& line : split_lines(err)) {
    // 12 is the length of "mtd-update: "; each match overwrites the last, and with none the result
    // is empty.
    if (line.rfind("mtd-update: ", 0) == 0) summary = line.substr(12);
  }
  return summary;
}

bool ran(const Lines& commands, const std::string& tool) {
  return std::any_of(commands.begin(), commands.end(), [&tool](const std::string& command) {
    // The tool must be the whole first word, so "nand" does not match "nanddump -q".
    return command.rfind(tool + " ", 0) == 0 || command == tool;
  });
}

Lines commands_of(const std::string& checksum, std::size_t size, const Lines& steps) {
  std::map<std::string, std::string> commands = step_commands(checksum, size);
  Lines lines;
  std::transform(steps.begin(), steps.end(), std::back_inserter(lines),
                 [&commands](const std::string& step) { return commands.at(step); });
  return lines;
}

Program_Result Bench::run_with(const std::string& checksum) const {
  // The manifest is rewritten before every run, so each run sees only the checksum it was given.
  write_manifest(checksum);
  return run_program(MTD_UPDATE_PROGRAM, package.path(), environment());
}

void Bench::write_manifest(const std::string& checksum) const {
  package.write("manifest.xml", "<?xml version=\"1.0\"?>\n<manifest>\n  <checksum>" + checksum +
                                    "</checksum>\n</manifest>\n");
}

std::map<std::string, std::string> Bench::environment() const {
  std::map<std::string, std::string> environment = device.environment();
  environment["PATH"] = tools.path() + ":" + environment["PATH"];
  return environment;
}

std::string search_path_without(const std::string& search_path, const std::string& tool,
                                const std::string& folder) {
  std::istringstream folders(search_path);
  for (std::string entry; std::getline(folders, entry, ':');) {
    std::error_code missing;
    // A missing or empty PATH entry sets the error code and yields nothing instead of throwing.
    for (const auto& file : std::filesystem::directory_iterator(entry, missing)) {
      const std::string name = file.path().filename().string();
      const std::string link = (std::filesystem::path(folder) / name).string();
      // The excluded tool, folders and files that are not executable are skipped.
      if (name == tool || file.is_directory(missing) || access(file.path().c_str(), X_OK) != 0) {
        continue;
      }
      // The first found is the one the shell would run.
      if (access(link.c_str(), F_OK) == 0) continue;
      if (symlink(file.path().c_str(), link.c_str()) != 0) ADD_FAILURE() << "cannot link " << link;
    }
  }
  return folder;
}

std::map<std::string, std::string> Bench::environment_without(const std::string& tool,
                                                              const Scratch_Folder& folder) const {
  std::map<std::string, std::string> result = environment();
  result["PATH"] = search_path_without(result["PATH"], tool, folder.path());
  return result;
}

void Bench::add_tool(const std::string& tool, const std::string& script) const {
  // Written first, then made executable, since write returns the file's path.
  chmod(tools.write(tool, script).c_str(), 0755);
}

std::string Bench::image(int pages, unsigned seed, const std::string& subfolder) {
  return image_of(make_image(pages, seed), subfolder);
}

std::string Bench::image_of(const std::string& content, const std::string& subfolder) {
  // Same content gives the same digest name, so its entry in contents is simply replaced.
  std::string name = device.write_image(package, content, subfolder);
  contents[name] = content;
  return name;
}

void Bench::install(const std::string& name) {
  const Program_Result result = run_with(name);
  // An ASSERT failure returns from install at once, so the log is not cleared after a failed run.
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(device.record(), name) << result.out << result.err;
  ASSERT_EQ(flash_of(name), contents[name]);
  device.forget_commands();
}

void Bench::expect_record(Record record, const std::string& old_image,
                          const std::string& new_image) const {
  switch (record) {
    case Record::kOld: EXPECT_EQ(device.record(), old_image); break;
    case Record::kNew: EXPECT_EQ(device.record(), new_image); break;
    case Record::kAbsent: EXPECT_FALSE(device.has_record()); break;
  }
}

std::string Bench::flash_of(const std::string& name) {
  // An unknown name inserts an empty entry and reads zero bytes.
  return device.read_flash(contents[name].size());
}
