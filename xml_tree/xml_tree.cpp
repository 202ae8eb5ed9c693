#include "xml_tree/xml_tree.h"

#include <cstdio>
#include <optional>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "xml_tree/regular_file.h"
#include "xml_tree/xml_depth.h"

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

// Parses what reading the file named `file_name` gave into `document`, saying on the
// console when there is no document to be had.
void parse_file(const std::string& file_name, const std::optional<std::string>& unread,
                const std::string& content, XML_Tree::Impl& document) {
  document.read_problem = unread ? unread : read_document(content, document.tree);
  if (document.read_problem) {
    for (int i = 0; i < 3; ++i) printf("read_xml error(%s)!!!\n", file_name.c_str());
  }
}

pt::ptree::path_type dotted_path(const std::string& path) { return {path, '.'}; }

}  // namespace

XML_Tree::XML_Tree() : impl(new Impl) {}

XML_Tree::XML_Tree(const char* xml_text, long /*reserved*/) : impl(new Impl) {
  if (read_document(xml_text, impl->tree)) puts("xml parser error");
}

XML_Tree::XML_Tree(const std::string& file_name) : impl(new Impl) {
  std::string content;
  parse_file(file_name, read_regular_file(file_name, kMaxXmlFileSize, &content), content, *impl);
}

XML_Tree::XML_Tree(const std::string& file_name, const std::optional<std::string>& unread,
                   const std::string& content)
    : impl(new Impl) {
  parse_file(file_name, unread, content, *impl);
}

XML_Tree::~XML_Tree() = default;

std::string XML_Tree::name() const { return impl->name; }

std::optional<std::string> XML_Tree::read_problem() const { return impl->read_problem; }

const pt::ptree& XML_Tree::tree() const {
  return impl->element != nullptr ? *impl->element : impl->tree;
}

std::string XML_Tree::text() const { return tree().get(dotted_path("<xmltext>"), std::string()); }

std::string XML_Tree::attribute(const char* attribute_name) const {
  return tree().get(dotted_path(std::string("<xmlattr>.") + attribute_name), std::string());
}

template <typename Wanted>
std::vector<XML_Tree> XML_Tree::children_where(Wanted wanted) const {
  const std::shared_ptr<const Impl> document = impl->document ? impl->document : impl;
  std::vector<XML_Tree> list;
  for (const auto& [key, subtree] : tree()) {
    if (!wanted(key)) continue;
    XML_Tree child;
    child.impl->name = key;
    child.impl->document = document;
    child.impl->element = &subtree;
    list.push_back(child);
  }
  return list;
}

std::vector<XML_Tree> XML_Tree::children() const {
  // Keys starting with '<' are the reader's text segments and attribute group.
  return children_where([](const std::string& key) { return key.empty() || key[0] != '<'; });
}

std::vector<XML_Tree> XML_Tree::children(const char* element_name) const {
  return children_where([element_name](const std::string& key) { return key == element_name; });
}

std::string XML_Tree::to_string() const {
  std::ostringstream out(std::ios::out);
  pt::write_xml(out, tree(), pt::xml_writer_settings<std::string>(' ', 0, "utf-8"));
  return out.str();
}

XML_Tree XML_Tree::tree_at(const std::vector<XML_Tree>& list, std::size_t index) {
  return index < list.size() ? list[index] : XML_Tree();
}
