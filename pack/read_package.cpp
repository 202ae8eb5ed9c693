// The reader mtd-update-pack runs to see a package folder as the updater will: the
// updater's own manifest reader, and with --check its own rules for the image the manifest
// names. It never looks at a device: no record, no partition, no tool but md5sum.
//
//   read-package [--check] FOLDER
//
// Exit status 0 with the manifest's checksum text, exactly, on standard error; 1 with why
// not, one line without its line feed; 2 for any other command line. Standard output gets
// what the updater's reader prints for the device's console, which is no part of the answer.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/mtd_firmware.h"
#include "main/manifest_tree.h"

namespace {

int answer(int status, const std::string& text) {
  fputs(text.c_str(), stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) return answer(2, "usage: read-package [--check] FOLDER");
  const char* folder = argv[argc - 1];
  // The updater runs in the package's folder: the manifest and a relative image path are
  // read from there.
  if (chdir(folder) != 0) return answer(1, std::string("cannot enter it: ") + std::strerror(errno));
  const Manifest_Tree manifest("manifest.xml");
  if (!manifest) return answer(1, "manifest.xml " + manifest.problem());
  const std::string checksum = manifest.checksum();
  if (check) {
    std::string reason;
    if (!check_update_file(checksum, &reason)) {
      return answer(1, "update file checksum error: " + reason);
    }
  }
  return answer(0, checksum);
}
