/*
 * Reads a manifest file once, parses it as XML, and answers from that parse: the checksum text and
 * the claims a signature covers. read clears each field first, so a failed read leaves an empty
 * manifest with no checksum.
 */
#include "package/manifest_tree.h"

#include <utility>

#include "sys/regular_file.h"

Problem Manifest_Tree::read(const std::string& file_name, Manifest_Tree* manifest) {
  manifest->file_name = file_name;
  manifest->bytes.clear();
  manifest->document = XML_Tree();
  std::string bytes;
  if (Problem unread = read_regular_file(file_name, kMaxXmlFileSize, &bytes)) return unread;
  if (Problem unread = XML_Tree::read_document(file_name, bytes, &manifest->document)) {
    return unread;
  }
  // The bytes are kept only after they parsed, so claims never carries bytes whose document is not
  // the one held.
  manifest->bytes = std::move(bytes);
  return {};
}

std::string Manifest_Tree::text_of(const char* name) const {
  const XML_Tree manifest = XML_Tree::tree_at(document.children("manifest"), 0);
  return XML_Tree::tree_at(manifest.children(name), 0).text();
}

std::string Manifest_Tree::checksum() const { return text_of("checksum"); }

Manifest_Claims Manifest_Tree::claims() const {
  return {bytes, text_of("sha256"), text_of("version")};
}

Manifest_Tree::operator bool() const { return !checksum().empty(); }

Problem Manifest_Tree::checksum_problem() const {
  if (checksum().empty()) return Problem(file_name + " has no checksum text");
  return {};
}
