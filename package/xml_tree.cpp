#include "package/xml_tree.h"

#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "package/xml_depth.h"

namespace pt = boost::property_tree;

namespace {

// Text segments each get a "<xmltext>" child of their own, comments are dropped, and white
// space is kept exactly as written.
constexpr int kReadFlags = pt::xml_parser::no_concat_text | pt::xml_parser::no_comments;

}  // namespace

XML_Tree::XML_Tree() : impl(new Impl) {}

XML_Tree::~XML_Tree() = default;

Problem XML_Tree::read_document(const std::string& file_name, const std::string& content,
                                XML_Tree* document) {
  if (xml_nesting_exceeds(content, kMaxXmlDepth)) {
    return Problem(file_name + " is nested deeper than " + std::to_string(kMaxXmlDepth) +
                   " elements");
  }
  XML_Tree read;
  std::istringstream in(content, std::ios::in);
  try {
    pt::read_xml(in, read.impl->tree, kReadFlags);
  } catch (const pt::xml_parser::xml_parser_error&) {
    return Problem(file_name + " is not well-formed XML");
  }
  *document = read;
  return {};
}

const pt::ptree& XML_Tree::tree() const {
  return impl->element != nullptr ? *impl->element : impl->tree;
}

std::string XML_Tree::text() const {
  // The reader keeps equal keys in document order: the first found is the first segment.
  const auto segment = tree().find("<xmltext>");
  return segment == tree().not_found() ? std::string() : segment->second.data();
}

std::vector<XML_Tree> XML_Tree::children(const char* element_name) const {
  const std::shared_ptr<const Impl> document = impl->document ? impl->document : impl;
  std::vector<XML_Tree> list;
  for (const auto& [key, subtree] : tree()) {
    if (key != element_name) continue;
    XML_Tree child;
    child.impl->document = document;
    child.impl->element = &subtree;
    list.push_back(child);
  }
  return list;
}

XML_Tree XML_Tree::tree_at(const std::vector<XML_Tree>& list, std::size_t index) {
  return index < list.size() ? list[index] : XML_Tree();
}
