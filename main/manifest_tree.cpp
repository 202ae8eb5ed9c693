#include "main/manifest_tree.h"

Manifest_Tree::Manifest_Tree(const std::string& file_name) : document(file_name) {}

std::string Manifest_Tree::checksum() const {
  const XML_Tree manifest = XML_Tree::tree_at(document.children("manifest"), 0);
  return XML_Tree::tree_at(manifest.children("checksum"), 0).text();
}

Manifest_Tree::operator bool() const { return !checksum().empty(); }

std::string Manifest_Tree::problem() const {
  std::string read_problem = document.read_problem();
  if (!read_problem.empty()) return read_problem;
  return checksum().empty() ? "has no checksum text" : "";
}
