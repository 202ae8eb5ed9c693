#include "package/manifest_tree.h"

#include "sys/regular_file.h"

Manifest_Tree::Manifest_Tree(const std::string& file_name)
    : document(file_name, read_regular_file(file_name, kMaxXmlFileSize, &bytes), bytes) {}

std::string Manifest_Tree::text_of(const char* name) const {
  const XML_Tree manifest = XML_Tree::tree_at(document.children("manifest"), 0);
  return XML_Tree::tree_at(manifest.children(name), 0).text();
}

std::string Manifest_Tree::checksum() const { return text_of("checksum"); }

Manifest_Claims Manifest_Tree::claims() const {
  return {bytes, text_of("sha256"), text_of("version")};
}

Manifest_Tree::operator bool() const { return !checksum().empty(); }

std::optional<std::string> Manifest_Tree::problem() const {
  if (std::optional<std::string> unread = document.read_problem()) return unread;
  if (checksum().empty()) return std::string("has no checksum text");
  return std::nullopt;
}
