// A quick scan for how deep the XML reader would nest elements on a text, run before the
// reader itself. It is not a parser: it follows the reader's steps only to count its levels.
#ifndef MTD_UPDATE_PACKAGE_XML_DEPTH_H_
#define MTD_UPDATE_PACKAGE_XML_DEPTH_H_

#include <cstddef>
#include <string_view>

// True when the reader, reading `text`, would stand inside more than `max_depth` nested
// elements at some point; an empty element counts as a level, unclosed elements stay open.
// Never false when the reader would go deeper; may be true for a text the reader refuses
// before it gets that deep.
bool xml_nesting_exceeds(std::string_view text, std::size_t max_depth);

#endif  // MTD_UPDATE_PACKAGE_XML_DEPTH_H_
