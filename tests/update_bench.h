// A package folder beside a simulated device, and what tests of the installed program
// compare its runs with: the fixed lines it prints and the commands each step runs.
#ifndef MTD_UPDATE_TESTS_UPDATE_BENCH_H_
#define MTD_UPDATE_TESTS_UPDATE_BENCH_H_

#include <map>
#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/sim_device.h"

using Lines = std::vector<std::string>;

extern const std::string kAlready;
extern const std::string kChecksumError;
extern const std::string kWriteError;
extern const std::string kNone;

// The one line every run prints with what the device records.
std::string log_line(const std::string& recorded);

Lines split_lines(const std::string& text);

// The program's own lines, without what the device's tools printed among them.
std::string own_lines(const std::string& out);

// The program's own lines on standard error ("mtd-update: ..."), without what the device's
// tools said there.
std::string own_reasons(const std::string& err);

// The last "mtd-update: " line of standard error, without that prefix: the run's summary.
std::string summary_line(const std::string& err);

bool ran(const Lines& commands, const std::string& tool);

// The command lines the device sees for `steps` ("dump", "digest", "map", "unset", "erase",
// "write", "readback", "set") of one update of `checksum`, an image of `size` bytes.
Lines commands_of(const std::string& checksum, std::size_t size, const Lines& steps);

// A search path of one folder, `folder`, holding links to every command `search_path` finds
// (the first of each name, as the shell finds it) except `tool`.
std::string search_path_without(const std::string& search_path, const std::string& tool,
                                const std::string& folder);

// Which image the device records after a run, of the one installed before it and the one
// the run was given.
enum class Record { kOld, kNew, kAbsent };

class Bench {
 public:
  [[nodiscard]] Program_Result run_with(const std::string& checksum) const;
  void write_manifest(const std::string& checksum) const;

  // The device's, with `tools` first on PATH: stand-ins for the device's tools that a test
  // puts there.
  [[nodiscard]] std::map<std::string, std::string> environment() const;
  // The same, but with one folder for PATH, made in `folder`, that holds everything the
  // device's PATH finds except `tool`.
  [[nodiscard]] std::map<std::string, std::string> environment_without(
      const std::string& tool, const Scratch_Folder& folder) const;
  // Puts an executable `script` named `tool` in front of the device's own.
  void add_tool(const std::string& tool, const std::string& script) const;

  // An image named by its digest in the package; returns its path in the package.
  std::string image(int pages, unsigned seed, const std::string& subfolder = "");
  std::string image_of(const std::string& content, const std::string& subfolder = "");

  // Runs a successful update of `name` and forgets what the device saw of it.
  void install(const std::string& name);

  // Checks that the device records what `record` says.
  void expect_record(Record record, const std::string& old_image,
                     const std::string& new_image) const;

  // The flash read back, bad blocks skipped, for the length of image `name`.
  std::string flash_of(const std::string& name);

  Sim_Device device;
  Scratch_Folder package;
  Scratch_Folder tools;
  std::map<std::string, std::string> contents;
};

#endif  // MTD_UPDATE_TESTS_UPDATE_BENCH_H_
