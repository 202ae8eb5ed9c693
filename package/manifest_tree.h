// Manifest_Tree: the update package's manifest, and the checksum text it names.
// The text is the image's path, taken exactly as written; its form is checked elsewhere.
#ifndef MTD_UPDATE_PACKAGE_MANIFEST_TREE_H_
#define MTD_UPDATE_PACKAGE_MANIFEST_TREE_H_

#include <string>

#include "package/xml_tree.h"
#include "sys/problem.h"

// What a signature over the manifest vouches for besides the checksum text: the file's exact
// bytes, as read once and parsed, and the texts of its `sha256` and `version` elements.
struct Manifest_Claims {
  std::string bytes;
  std::string sha256;   // "" when the manifest has none
  std::string version;  // "" when the manifest has none
};

class Manifest_Tree {
 public:
  // An empty manifest, as one that could not be read: no checksum text.
  Manifest_Tree() = default;

  // Reads the file `file_name` once as `manifest`; why it gives no document, leaving an empty
  // manifest: read_regular_file's problem ("manifest.xml is missing", ...) or
  // XML_Tree::read_document's ("manifest.xml is not well-formed XML", ...).
  static Problem read(const std::string& file_name, Manifest_Tree* manifest);

  Manifest_Tree(const Manifest_Tree&) = delete;
  Manifest_Tree& operator=(const Manifest_Tree&) = delete;

  // The first text of the first `checksum` directly inside the first top-level `manifest`,
  // untrimmed; "" when any of them is missing.
  [[nodiscard]] std::string checksum() const;

  // The bytes that were parsed, and the first texts of `sha256` and `version` directly
  // inside the manifest, untrimmed, taken as `checksum` is.
  [[nodiscard]] Manifest_Claims claims() const;

  // A manifest is usable when its checksum text is not empty; white space counts.
  explicit operator bool() const;
  // Why a manifest that was read is not usable: "manifest.xml has no checksum text"; nothing
  // when it is usable.
  Problem checksum_problem() const;

 private:
  // The first text of the first element `name` directly inside the first `manifest`.
  std::string text_of(const char* name) const;

  // The file it was read from, and its bytes as read, "" when it could not be read; parsed
  // into `document`.
  std::string file_name;
  std::string bytes;
  XML_Tree document;
};

#endif  // MTD_UPDATE_PACKAGE_MANIFEST_TREE_H_
