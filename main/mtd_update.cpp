// mtd-update: run without arguments in an update package's folder.
#include <cstdio>
#include <cstring>
#include <exception>

#include "main/manifest_tree.h"
#include "main/print_notice.h"
#include "main/run_environment.h"
#include "main/run_lock.h"
#include "main/update_sequence.h"

namespace {

constexpr const char* kUsage =
    "Usage: mtd-update\n"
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
    "Why a write was refused is said on standard error.\n"
    "\n"
    "Exit status: 0 once a usable manifest was found, whatever the update did;\n"
    "255 when there was none.\n";

// Exactly one of these as the only argument; any other arguments are ignored, as they
// always were, and the update runs.
bool answer_query(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    puts("mtd-update " MTD_UPDATE_VERSION);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  if (answer_query(argc, argv)) return 0;
  try {
    prepare_run_environment();
    const Manifest_Tree manifest("manifest.xml");
    if (!manifest) {
      print_notice("missing manifest.xml!!!");
      return -1;
    }
    const Run_Lock lock;
    update_firmware(manifest.checksum());
    return 0;
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; say so instead of dying on an uncaught throw.
    fflush(stdout);
    fprintf(stderr, "mtd-update: %s\n", error.what());
    return -1;
  }
}
