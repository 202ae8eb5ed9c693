/*
 * Reads manifest.xml; a file that gives no document prints the fixed read-error line three times,
 * otherwise only the checksum text is checked.
 */
#include "update/run_manifest.h"

#include <cstdio>

#include "update/notices.h"

Problem read_run_manifest(Manifest_Tree* manifest) {
  if (Problem unread = Manifest_Tree::read(kManifestFile, manifest)) {
    for (int i = 0; i < 3; ++i) puts(kManifestReadErrorLine);
    return unread;
  }
  return manifest->checksum_problem();
}
