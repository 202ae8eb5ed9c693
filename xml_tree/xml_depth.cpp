#include "xml_tree/xml_depth.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Position just past the first `terminator` at or after `from`, or npos.
std::size_t skip_past(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t found = text.find(terminator, from);
  return found == npos ? npos : found + terminator.size();
}

// Position of the '>' that ends the tag opened at `from`. Quotes are followed because an
// attribute value may hold '>' or "/>"; outside a value the reader rejects any quote, so a
// stray one cannot hide levels the reader would go on to parse.
std::size_t tag_end(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return npos;
}

}  // namespace

bool xml_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t at = text.find('<');
  while (at != npos) {
    std::size_t next;
    if (starts_with(text, at, "<!--")) {
      next = skip_past(text, at + 4, "-->");
    } else if (starts_with(text, at, "<![CDATA[")) {
      next = skip_past(text, at + 9, "]]>");
    } else if (starts_with(text, at, "<?")) {
      next = skip_past(text, at + 2, "?>");
    } else if (starts_with(text, at, "<!")) {
      next = skip_past(text, at + 2, ">");
    } else if (starts_with(text, at, "</")) {
      if (depth > 0) --depth;
      next = skip_past(text, at + 2, ">");
    } else {
      const std::size_t end = tag_end(text, at + 1);
      const bool empty_element = end != npos && text[end - 1] == '/';
      if (!empty_element && ++depth > max_depth) return true;
      next = end == npos ? npos : end + 1;
    }
    at = next == npos ? npos : text.find('<', next);
  }
  return false;
}
