// The run's manifest as the programs read it: manifest.xml in the working folder, with the
// fixed read error on the console for a file that gives no document.
#ifndef MTD_UPDATE_UPDATE_RUN_MANIFEST_H_
#define MTD_UPDATE_UPDATE_RUN_MANIFEST_H_

#include "package/manifest_tree.h"
#include "sys/problem.h"

// The manifest's file, in the package's folder.
constexpr const char* kManifestFile = "manifest.xml";

// Reads kManifestFile once as `manifest`; why it is not usable: it gives no document
// (Manifest_Tree::read), then kManifestReadErrorLine is printed three times on standard
// output, or it has no checksum text.
Problem read_run_manifest(Manifest_Tree* manifest);

#endif  // MTD_UPDATE_UPDATE_RUN_MANIFEST_H_
