// mtd-update: run without arguments in an update package's folder.
#include <cstdio>
#include <exception>

#include "main/manifest_tree.h"
#include "main/print_notice.h"
#include "main/update_sequence.h"

int main() {
  try {
    const Manifest_Tree manifest("manifest.xml");
    if (!manifest) {
      print_notice("missing manifest.xml!!!");
      return -1;
    }
    update_firmware(manifest.checksum());
    return 0;
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; say so instead of dying on an uncaught throw.
    fflush(stdout);
    fprintf(stderr, "mtd-update: %s\n", error.what());
    return -1;
  }
}
