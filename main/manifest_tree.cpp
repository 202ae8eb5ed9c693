/*
 * The manifest, read once at construction; each query takes the first element of that name under
 * the first manifest element, and usability rests on the checksum text alone.
 */
#include "main/manifest_tree.h"

Manifest_Tree::Manifest_Tree(const std::string& file_name)
    : file(read_regular_file(file_name, kMaxXmlFileSize)), document(file_name, file) {}

std::string Manifest_Tree::text_of(const char* name) const {
  const XML_Tree manifest = XML_Tree::tree_at(document.children("manifest"), 0);
  return XML_Tree::tree_at(manifest.children(name), 0).text();
}

std::string Manifest_Tree::checksum() const { return text_of("checksum"); }

Manifest_Claims Manifest_Tree::claims() const {
  return {file.content.value_or(""), text_of("sha256"), text_of("version")};
}

Manifest_Tree::operator bool() const { return !checksum().empty(); }

// A read problem is reported first, so a broken file is never described as merely lacking a
// checksum.
std::string Manifest_Tree::problem() const {
  std::string read_problem = document.read_problem();
  if (!read_problem.empty()) return read_problem;
  return checksum().empty() ? "has no checksum text" : "";
}
