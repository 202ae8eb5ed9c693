// Any text read as a document, then every query on every element of the result.
#include <cstdint>
#include <cstdio>
#include <string>

#include "xml_tree/xml_tree.h"

namespace {

void query(const XML_Tree& tree, int depth) {
  tree.name();
  tree.text();
  tree.to_string();
  tree.attribute("a");
  tree.attribute("");
  tree.attribute("a.b");
  for (const XML_Tree& child : tree.children()) {
    tree.children(child.name().c_str());
    child.attribute(child.name().c_str());
    if (depth < 64) query(child, depth + 1);
  }
  tree.children("<xmlattr>");
  tree.children("<xmltext>");
  XML_Tree::tree_at(tree.children(), 1).to_string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed input prints a line each time; keep the fuzzer's console readable.
  return freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  query(XML_Tree(text.c_str(), 0), 0);
  return 0;
}
