#include "xml_tree/xml_tree.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>

#include "xml_tree/xml_depth.h"

namespace pt = boost::property_tree;

namespace {

// Text segments each get a "<xmltext>" child of their own, comments are dropped, and white
// space is kept exactly as written.
constexpr int kReadFlags = pt::xml_parser::no_concat_text | pt::xml_parser::no_comments;

// Whether the file holds a document nested too deep for the reader. A file that cannot be
// read is left to the reader, which reports it.
bool file_nesting_exceeds(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return xml_nesting_exceeds(text, kMaxXmlDepth);
}

pt::ptree::path_type dotted_path(const std::string& path) { return {path, '.'}; }

}  // namespace

XML_Tree::XML_Tree() : impl(new Impl) {}

XML_Tree::XML_Tree(const char* xml_text, long /*reserved*/) : impl(new Impl) {
  std::istringstream in(std::string(xml_text), std::ios::in);
  try {
    if (xml_nesting_exceeds(in.str(), kMaxXmlDepth)) {
      throw pt::xml_parser::xml_parser_error("elements nested too deep", "", 0);
    }
    pt::read_xml(in, impl->tree, kReadFlags);
  } catch (const pt::xml_parser::xml_parser_error&) {
    puts("xml parser error");
  }
}

XML_Tree::XML_Tree(const std::string& file_name) : impl(new Impl) {
  try {
    if (file_nesting_exceeds(file_name)) {
      throw pt::xml_parser::xml_parser_error("elements nested too deep", file_name, 0);
    }
    pt::read_xml(file_name, impl->tree, kReadFlags, std::locale());
  } catch (...) {
    for (int i = 0; i < 3; ++i) printf("read_xml error(%s)!!!\n", file_name.c_str());
  }
}

XML_Tree::~XML_Tree() = default;

std::string XML_Tree::name() const { return impl->name; }

std::string XML_Tree::text() const {
  return impl->tree.get(dotted_path("<xmltext>"), std::string());
}

std::string XML_Tree::attribute(const char* attribute_name) const {
  return impl->tree.get(dotted_path(std::string("<xmlattr>.") + attribute_name), std::string());
}

template <typename Wanted>
std::vector<XML_Tree> XML_Tree::children_where(Wanted wanted) const {
  std::vector<XML_Tree> list;
  for (const auto& [key, subtree] : impl->tree) {
    if (!wanted(key)) continue;
    XML_Tree child;
    child.impl->name = key;
    child.impl->tree = subtree;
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
  pt::write_xml(out, impl->tree, pt::xml_writer_settings<std::string>(' ', 0, "utf-8"));
  return out.str();
}

XML_Tree XML_Tree::tree_at(const std::vector<XML_Tree>& list, std::size_t index) {
  return index < list.size() ? list[index] : XML_Tree();
}
