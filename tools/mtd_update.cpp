// mtd-update: run without arguments in an update package's folder.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "device/mtd_device.h"
#include "device/mtd_geometry.h"
#include "package/manifest_tree.h"
#include "sys/escaped_text.h"
#include "sys/run_environment.h"
#include "sys/system_root.h"
#include "update/notices.h"
#include "update/outcomes.h"
#include "update/print_notice.h"
#include "update/run_lock.h"
#include "update/run_manifest.h"
#include "update/run_report.h"
#include "update/update_sequence.h"

namespace {

// The help text is short: mtd-update(8) holds the messages, the exit statuses and the rules.
std::string usage_text() {
  return "Usage: mtd-update [--check] [--exit-code]\n"
         "Run as root in an update package's folder: writes the image that manifest.xml\n"
         "names to " +
         firmware_device() +
         ", reads it back and records its checksum, unless the device\n"
         "records it as installed. A device with trusted keys takes signed packages only.\n"
         "\n"
         "  --check      check the package against the device, touching nothing\n"
         "  --exit-code  make the exit status tell the outcome\n"
         "  --help, -h   print this text\n"
         "  --version    print the version, the partition and the erase count\n"
         "\n"
         "See mtd-update(8) for the messages, the exit statuses and the safety rules.\n";
}

// The program's version, and the partition and erase count this build was made for: a board's
// build sets them, and a device's updater is asked which it has.
std::string version_text() {
  return "mtd-update " MTD_UPDATE_VERSION "\npartition " + firmware_device() + ", erases " +
         std::to_string(kErasedBlocks) + " eraseblocks\n";
}

enum class Action { kUpdate, kCheck, kHelp, kVersion, kUsageError };

struct Request {
  Action action = Action::kUpdate;
  bool exit_code = false;  // the exit status tells the run's outcome
  std::string refused;     // the argument a usage error names
};

// What the command line asks for. --help and --version stand alone; --check and --exit-code
// each at most once, in either order. Every other word is refused, with or without a
// leading "-": a mistyped or pasted option ("check", a typographic dash), or a folder given
// as if it named the package, must never start an update of the current folder's package.
Request read_request(const std::vector<std::string>& arguments) {
  Request request;
  for (const std::string& word : arguments) {
    const bool alone = arguments.size() == 1;
    if (word == "--exit-code" && !request.exit_code) {
      request.exit_code = true;
    } else if (word == "--check" && request.action == Action::kUpdate) {
      request.action = Action::kCheck;
    } else if (alone && (word == "--help" || word == "-h")) {
      request.action = Action::kHelp;
    } else if (alone && word == "--version") {
      request.action = Action::kVersion;
    } else {
      return {Action::kUsageError, false, word};
    }
  }
  return request;
}

// The folder the manifest was looked for in, for the summary of a run that found none.
std::string working_folder() {
  char path[PATH_MAX];
  return getcwd(path, sizeof(path)) != nullptr ? path : ".";
}

// The answer of --check: its last line on standard output, which a script may read.
void print_verdict(const Run_Report& report) {
  puts(("mtd-update: " + escaped_text(report.summary)).c_str());
}

// The phases' progress stands on standard output, where the flash tools printed theirs, among
// the notices: a terminal's line is rewritten in place, a log gets a line at each tenth.
Progress_Console progress_console() { return {stdout, isatty(STDOUT_FILENO) == 1}; }

// The lock is held only while the device is read and changed: logging the summary can wait
// on the syslog daemon, and the next update must not wait on that.
Run_Report update_under_lock(const Manifest_Tree& manifest, const std::string& root) {
  // cppcheck-suppress unreadVariable ; held, not read, until the run ends
  const Run_Lock lock(root);
  Mtd_Device device(root);
  return update_firmware(device, manifest.checksum(), manifest.claims(), progress_console());
}

int run(const Request& request, const std::string& root) {
  prepare_run_environment();
  const bool check_only = request.action == Action::kCheck;
  Manifest_Tree manifest;
  if (const Problem unusable = read_run_manifest(&manifest)) {
    const Run_Report report{
        Run_Verdict::kRefused,
        std::string(kNoManifestSummary) + working_folder() + ": " + unusable.sentence()};
    if (check_only) {
      print_verdict(report);
    } else {
      print_notice(kMissingManifestNotice);
      report_run(report, root);
    }
    return kNoManifestStatus;
  }
  if (check_only) {
    // A check touches nothing, so it needs no lock and never waits for an update.
    // A script reads the verdict as the last line: only a person at a terminal sees progress.
    const Progress_Console console = progress_console();
    Mtd_Device device(root);
    const Run_Report report =
        check_firmware_update(device, manifest.checksum(), manifest.claims(),
                              console.terminal ? console : Progress_Console{});
    print_verdict(report);
    if (request.exit_code) return outcome_status(report.verdict);
    return is_failure(report.verdict) ? 1 : 0;
  }
  const Run_Report report = update_under_lock(manifest, root);
  report_run(report, root);
  return request.exit_code ? outcome_status(report.verdict) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  const Request request = read_request(std::vector<std::string>(argv + 1, argv + argc));
  switch (request.action) {
    case Action::kHelp: fputs(usage_text().c_str(), stdout); return 0;
    case Action::kVersion: fputs(version_text().c_str(), stdout); return 0;
    case Action::kUsageError:
      fprintf(stderr,
              "mtd-update: '%s' is not an option, or not alone; nothing was done\n"
              "Try 'mtd-update --help'.\n",
              escaped_text(request.refused).c_str());
      return kUsageErrorStatus;
    case Action::kUpdate:
    case Action::kCheck: break;
  }
  try {
    return run(request, system_root());
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; say so instead of dying on an uncaught throw.
    fflush(stdout);
    fprintf(stderr, "mtd-update: %s\n", escaped_text(error.what()).c_str());
    return kOutOfMemoryStatus;
  }
}
