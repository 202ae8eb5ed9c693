// A quick scan for how deep the elements of an XML text nest, run before the real reader.
// It is not a parser: it only has to count every level the reader would descend into.
#ifndef MTD_UPDATE_XML_TREE_XML_DEPTH_H_
#define MTD_UPDATE_XML_TREE_XML_DEPTH_H_

#include <cstddef>
#include <string_view>

// True when some element in `text` stands more than `max_depth` levels deep. Unclosed
// elements count as open to the end of the text.
bool xml_nesting_exceeds(std::string_view text, std::size_t max_depth);

#endif  // MTD_UPDATE_XML_TREE_XML_DEPTH_H_
