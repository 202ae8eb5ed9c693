#include "package/xml_tree.h"

#include <cstdio>
#include <optional>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "package/xml_depth.h"

namespace pt = boost::property_tree;

namespace {

// Text segments each get a "<xmltext>" child of their own, comments are dropped, and white
// space is kept exactly as written.
constexpr int kReadFlags = pt::xml_parser::no_concat_text | pt::xml_parser::no_comments;

// Reads the document in `text` into `tree`; why it could not, with `tree` left as it was,
// when the text is malformed or nested too deep for the reader. Running out of memory is no
// reading error and goes on as an exception.
std::optional<std::string> read_document(const std::string& text, pt::ptree& tree) {
  if (xml_nesting_exceeds(text, kMaxXmlDepth)) {
    return "is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements";
  }
  std::istringstream in(text, std::ios::in);
  try {
    pt::read_xml(in, tree, kReadFlags);
  } catch (const pt::xml_parser::xml_parser_error&) {
    return std::string("is not well-formed XML");
  }
  return std::nullopt;
}

}  // namespace

XML_Tree::XML_Tree() : impl(new Impl) {}

XML_Tree::XML_Tree(const std::string& file_name, const std::optional<std::string>& unread,
                   const std::string& content)
    : impl(new Impl) {
  impl->read_problem = unread ? unread : read_document(content, impl->tree);
  if (impl->read_problem) {
    for (int i = 0; i < 3; ++i) printf("read_xml error(%s)!!!\n", file_name.c_str());
  }
}

XML_Tree::~XML_Tree() = default;

std::optional<std::string> XML_Tree::read_problem() const { return impl->read_problem; }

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
