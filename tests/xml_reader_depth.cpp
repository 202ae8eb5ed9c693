#include "tests/xml_reader_depth.h"

#include <algorithm>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "tests/repeated_text.h"

namespace pt = boost::property_tree;

namespace {

// The flags XML_Tree reads with.
constexpr int kReadFlags = pt::xml_parser::no_concat_text | pt::xml_parser::no_comments;

// Levels of elements in a tree the reader built; texts and attributes are no elements.
std::size_t element_depth(const pt::ptree& tree) {
  std::size_t deepest = 0;
  for (const auto& [key, child] : tree) {
    if (key == "<xmlattr>" || key == "<xmltext>" || key == "<xmlcomment>") continue;
    deepest = std::max(deepest, 1 + element_depth(child));
  }
  return deepest;
}

// The element depth of the tree read from `text`, or 0 when the reader refuses it.
std::size_t accepted_depth(const std::string& text) {
  std::istringstream in(text);
  pt::ptree tree;
  try {
    pt::read_xml(in, tree, kReadFlags);
  } catch (const pt::xml_parser::xml_parser_error&) {
    return 0;
  }
  return element_depth(tree);
}

}  // namespace

// A text the reader refuses builds no tree, yet the reader may have gone deep before it
// threw. So the text is cut after each '>' in turn and closed with "</>" tags (the reader
// closes any element with one: it does not check closing names). The reader reads the
// part before the cut exactly as within the whole text, and the added tags open nothing.
// Where it had just finished a start tag `depth` + 1 levels deep, that part closed with
// `depth` + 1 tags is accepted with the element in it; where it had just finished an empty
// element at that level, the part closed with `depth` tags is. Cuts are tried front to back
// and the first such level ends the search, so no tree built here is deeper than
// `depth` + 1.
bool reader_goes_deeper_than(const std::string& text, std::size_t depth) {
  for (std::size_t cut = text.find('>'); cut != std::string::npos; cut = text.find('>', cut + 1)) {
    // A start tag never ends in "/>", an empty element always does.
    const bool after_empty_element = cut > 0 && text[cut - 1] == '/';
    const std::size_t closing = after_empty_element ? depth : depth + 1;
    if (accepted_depth(text.substr(0, cut + 1) + repeated("</>", closing)) > depth) return true;
  }
  return false;
}
