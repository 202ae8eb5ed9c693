// mtd-update: run without arguments in an update package's folder.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>

#include "main/manifest_tree.h"
#include "main/print_notice.h"
#include "main/run_environment.h"
#include "main/run_lock.h"
#include "main/run_report.h"
#include "main/update_sequence.h"

namespace {

constexpr const char* kUsage =
    "Usage: mtd-update [--check]\n"
    "Run in an update package's folder: writes the image that manifest.xml names to\n"
    "/dev/mtd5 and records its checksum, unless the device records it as installed.\n"
    "\n"
    "The package: manifest.xml holds <manifest><checksum>PATH</checksum></manifest>;\n"
    "PATH names the image, whose file name is the MD5 digest of its content.\n"
    "\n"
    "Messages (five lines each; a successful update prints none):\n"
    "  missing manifest.xml!!!         no readable manifest with a checksum text\n"
    "  firmware had already update!!!  the device records this image; nothing done\n"
    "  update file checksum error!!!   the image does not match its name; nothing done\n"
    "  write new firware error!!!      the image was not written and not recorded\n"
    "Every run ends with one summary line on standard error and in syslog.\n"
    "\n"
    "  --check    check the package without touching the device: prints the verdict;\n"
    "             exit status 0 when it would be written or is installed, 1 when it\n"
    "             would be refused, 255 when there is no usable manifest\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "\n"
    "Exit status: 0 once a usable manifest was found, whatever the update did;\n"
    "255 when there was none; 2 for an unknown option.\n";

// Words without a leading "-" are ignored, as they always were; an option is accepted only
// alone, so that a mistyped one can never start an update.
bool is_option(const char* word) { return word[0] == '-'; }

enum class Request { kUpdate, kCheck, kHelp, kVersion, kUsageError };

// What the command line asks for; `option` is set to the first option found.
Request read_request(int argc, char** argv, std::string* option) {
  for (int i = 1; i < argc; ++i) {
    if (!is_option(argv[i])) continue;
    *option = argv[i];
    if (argc != 2) return Request::kUsageError;
    if (*option == "--help" || *option == "-h") return Request::kHelp;
    if (*option == "--version") return Request::kVersion;
    if (*option == "--check") return Request::kCheck;
    return Request::kUsageError;
  }
  return Request::kUpdate;
}

// The folder the manifest was looked for in, for the summary of a run that found none.
std::string working_folder() {
  char path[PATH_MAX];
  return getcwd(path, sizeof(path)) != nullptr ? path : ".";
}

int run(bool check_only) {
  prepare_run_environment();
  const Manifest_Tree manifest("manifest.xml");
  if (!manifest) {
    const Run_Report report{Run_Verdict::kRefused, "no usable manifest in " + working_folder() +
                                                       ": manifest.xml " + manifest.problem()};
    if (check_only) {
      puts(("mtd-update: " + report.summary).c_str());
    } else {
      print_notice("missing manifest.xml!!!");
      report_run(report);
    }
    return -1;
  }
  if (check_only) {
    // A check touches nothing, so it needs no lock and never waits for an update.
    const Run_Report report = check_firmware_update(manifest.checksum());
    puts(("mtd-update: " + report.summary).c_str());
    return is_failure(report.verdict) ? 1 : 0;
  }
  const Run_Lock lock;
  report_run(update_firmware(manifest.checksum()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  std::string option;
  const Request request = read_request(argc, argv, &option);
  switch (request) {
    case Request::kHelp:
      fputs(kUsage, stdout);
      return 0;
    case Request::kVersion:
      puts("mtd-update " MTD_UPDATE_VERSION);
      return 0;
    case Request::kUsageError:
      fprintf(stderr,
              "mtd-update: '%s' is not an option, or not alone; nothing was done\n"
              "Try 'mtd-update --help'.\n",
              option.c_str());
      return 2;
    case Request::kUpdate:
    case Request::kCheck:
      break;
  }
  try {
    return run(request == Request::kCheck);
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; say so instead of dying on an uncaught throw.
    fflush(stdout);
    fprintf(stderr, "mtd-update: %s\n", error.what());
    return -1;
  }
}
