// Any text read as a document, as the manifest's reader reads a file's bytes, then every query
// the updater makes, on the elements it looks for and on the reader's own keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/xml_tree.h"

namespace {

// The queries' answers are not judged here, only that every query on any document answers.
void query(const XML_Tree& tree, int depth) {
  static_cast<void>(tree.text());
  for (const char* name : {"manifest", "checksum", "a", "", "<xmlattr>", "<xmltext>"}) {
    const std::vector<XML_Tree> children = tree.children(name);
    static_cast<void>(XML_Tree::tree_at(children, 1).text());
    if (depth < 64) {
      for (const XML_Tree& child : children) query(child, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input prints a line each time; keep the fuzzer's console readable.
  return freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  XML_Tree document;
  const Problem unread = XML_Tree::read_document("manifest.xml", text, &document);
  // Text that gives no document leaves the handle empty.
  if (unread && !document.children("manifest").empty()) abort();
  query(document, 0);
  return 0;
}
