/*
 * Builds a simulated device in a scratch folder and drives it through bash, one shell command per
 * query or action. Each command gets an environment that puts the scratch bin folder and the sim's
 * tools first on PATH and names the state folder and system root. The constructor installs a
 * logging md5sum wrapper, lets a first flash tool make the chip, empties the log and copies the
 * machine's meminfo. Faults, geometry and memory are files written into the state folder for the
 * sim's tools to read. run_script puts the command log back as it was, so its own commands never
 * remain in what commands() reads.
 */
#include "tests/sim_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

// Single-quotes `text` for a shell command line of the test's own.
std::string quoted(const std::string& text) {
  // Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Collects standard output in 64 KiB reads until end of pipe; standard error passes through, and
// the exit status from pclose is dropped.
std::string command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[65536];
  std::size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  pclose(pipe);
  return output;
}

}  // namespace

// scratch_ is declared before state_, so the scratch folder exists when state_ is built from its
// path.
Sim_Device::Sim_Device()
    : state_(scratch_.path() + "/device"), real_md5sum_(command_output("command -v md5sum")) {
  // Drops the trailing newline of command -v; when nothing is found, the erase at position 0
  // leaves an empty string.
  real_md5sum_.erase(real_md5sum_.find_last_not_of('\n') + 1);
  // md5sum is no tool of the device, but the tests want to see whether it ran: a wrapper
  // notes it in the device's log the way the sim's own tools note themselves.
  // A digest of a pipe's data is part of the command before it, and would race with it
  // for its place in the log: only digests of files are noted.
  std::string script =
      "#!/bin/bash\n"
      "[ $# -eq 0 ] || { printf md5sum; printf ' %q' \"$@\"; printf '\\n'; } "
      ">>\"$MTD_SIM_DIR/commands.log\"\n";
  // The absolute path keeps the wrapper from finding itself, since its folder comes first on PATH.
  script += "exec " + real_md5sum_ + " \"$@\"\n";
  const std::string wrapper = scratch_.write("bin/md5sum", script);
  chmod(wrapper.c_str(), 0755);
  // The first flash tool makes the chip and its description under the device's system root.
  run_script("mtd_dumpxenv2.bash >/dev/null; nanddump -q -l 2048 /dev/mtd5 >/dev/null");
  // The setup commands leave no lines for the tests.
  forget_commands();
  // Until set_available_memory, the device reports the machine's own memory.
  scratch_.write("device/root/proc/meminfo", read_whole_file("/proc/meminfo"));
}

void Sim_Device::set_available_memory(std::uint64_t bytes) const {
  const std::string kib = std::to_string(bytes / 1024);
  // MemTotal is twice what is available; 1073741824 bytes gives 1048576 kB free and available,
  // 2097152 kB total, with any remainder under 1 KiB dropped.
  std::string meminfo = "MemTotal:       " + std::to_string(bytes / 1024 * 2) + " kB\n";
  meminfo += "MemFree:        " + kib + " kB\n";
  meminfo += "MemAvailable:   " + kib + " kB\n";
  scratch_.write("device/root/proc/meminfo", meminfo);
}

std::string Sim_Device::trusted_keys() const { return system_root() + "/etc/mtd-update/keys"; }

// Order on PATH: the md5sum wrapper, then the sim's tools, then the caller's PATH, or
// /usr/bin:/bin when none is set.
std::map<std::string, std::string> Sim_Device::environment() const {
  const char* path = std::getenv("PATH");
  return {{"PATH",
           scratch_.path() + "/bin:" SIM_BIN_DIR ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"MTD_SIM_DIR", state_},
          {"MTD_UPDATE_SYSTEM_ROOT", system_root()}};
}

// The log is read before the command runs and written back after, so whatever the command logged
// is discarded.
std::string Sim_Device::run_script(const std::string& command) const {
  const std::string log = read_whole_file(state_ + "/commands.log");
  std::string line;
  // Assignments before bash -c set the variables for that command alone, not for this process.
  for (const auto& [name, value] : environment()) line += name + "=" + quoted(value) + " ";
  std::string output = command_output(line + "bash -c " + quoted(command));
  scratch_.write("device/commands.log", log);
  return output;
}

std::vector<std::string> Sim_Device::commands() const {
  std::vector<std::string> lines;
  std::istringstream log(read_whole_file(state_ + "/commands.log"));
  // Normalises descriptor numbers, as the header describes.
  const std::regex descriptor("/proc/self/fd/[0-9]+");
  for (std::string line; std::getline(log, line);) {
    lines.push_back(std::regex_replace(line, descriptor, "/proc/self/fd/N"));
  }
  return lines;
}

void Sim_Device::forget_commands() const { scratch_.write("device/commands.log", ""); }

void Sim_Device::fail(const std::string& tool, int status) const {
  scratch_.write("device/fail/" + tool, std::to_string(status) + "\n");
}

void Sim_Device::cut_power_after(long bytes) const {
  scratch_.write("device/powercut", std::to_string(bytes) + "\n");
}

// Goes through bash because fail is a folder and needs a recursive removal.
void Sim_Device::clear_faults() const {
  run_script(R"(rm -rf "$MTD_SIM_DIR/fail" "$MTD_SIM_DIR/powercut")");
}

bool Sim_Device::has_record() const { return !record().empty(); }

std::string Sim_Device::record() const { return variable("checksum"); }

std::string Sim_Device::variable(const std::string& name) const {
  // Straight from the store, not through the device's dump, which prints no value that holds
  // white space. The store holds no empty value: fw_setenv removes a variable set to "".
  const std::string line =
      run_script(R"(config=$MTD_SIM_DIR/fw_env.config; [ ! -f "$config" ] ||)"
                 R"( fw_printenv -c "$config" -f "$MTD_SIM_DIR/u-boot-initial-env" )" +
                 name + " 2>/dev/null");
  const std::string prefix = name + "=";
  // An absent config prints nothing. Both "name=" and "name=\n" count as no value. Otherwise the
  // final newline is cut: "checksum=abc\n" gives "abc".
  if (line.compare(0, prefix.size(), prefix) != 0 || line.size() <= prefix.size() + 1) return "";
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

void Sim_Device::set_variable(const std::string& name, const std::string& value) const {
  run_script("mtd_setxenv2str.bash " + name + " " + quoted(value));
}

void Sim_Device::set_record(const std::string& value) const { set_variable("checksum", value); }

void Sim_Device::describe(const std::string& geometry, const std::string& bad_blocks) const {
  scratch_.write("device/geometry", geometry);
  scratch_.write("device/badblocks", bad_blocks);
  // Removing flash.bin lets the next nanddump make a fresh chip from the new geometry, as the
  // first tool did in the constructor.
  run_script(R"(rm -f "$MTD_SIM_DIR/flash.bin"; nanddump -q -l 0x800 /dev/mtd5 >/dev/null)");
}

void Sim_Device::hide_bad_blocks_count() const {
  scratch_.write("device/no-bad-blocks-attribute", "");
  // Any tool brings the description up to date.
  run_script("nanddump -q -l 0x800 /dev/mtd5 >/dev/null");
}

void Sim_Device::fail_bad_block_query_from(int block) const {
  scratch_.write("device/badblock-query-fail", std::to_string(block) + "\n");
}

std::string Sim_Device::read_flash(std::size_t length) const {
  return run_script("nanddump -q --bb=skipbad -l " + std::to_string(length) + " /dev/mtd5");
}

std::string Sim_Device::write_image(const Scratch_Folder& folder, const std::string& content,
                                    const std::string& subfolder) const {
  // A temporary name is written first because the final name is the content's digest.
  const std::string scratch_name = folder.write(".image", content);
  const std::string digest =
      command_output(real_md5sum_ + " " + quoted(scratch_name)).substr(0, 32);
  std::remove(scratch_name.c_str());
  std::string name = subfolder.empty() ? digest : subfolder + "/" + digest;
  folder.write(name, content);
  return name;
}

std::string make_image(int pages, unsigned seed) {
  // Example: 3 pages give 6144 bytes.
  std::string image(static_cast<std::size_t>(pages) * 2048, '\0');
  unsigned state = seed;
  for (char& byte : image) {
    // A linear congruential step that depends only on the seed, so equal seeds give equal images;
    // each byte keeps the low eight bits of state >> 16.
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return image;
}

Sim_Device_Session::Sim_Device_Session(const Sim_Device& device, const Scratch_Folder& folder) {
  const char* path = std::getenv("PATH");
  // An unset PATH is saved as "", and the destructor then sets PATH to the empty string.
  saved_path_ = path != nullptr ? path : "";
  for (const auto& [name, value] : device.environment()) setenv(name.c_str(), value.c_str(), 1);
  if (chdir(folder.path().c_str()) != 0) throw std::runtime_error("cannot enter " + folder.path());
}

Sim_Device_Session::~Sim_Device_Session() {
  setenv("PATH", saved_path_.c_str(), 1);
  unsetenv("MTD_SIM_DIR");
  unsetenv("MTD_UPDATE_SYSTEM_ROOT");
  // Always returns to "/", not to the folder in use before the session.
  if (chdir("/") != 0) perror("chdir /");
}
