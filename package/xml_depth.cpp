#include "package/xml_depth.h"

#include <algorithm>

// Why the scan cannot under-count: it takes, byte for byte, the steps of the reader that
// read_xml runs with our flags (rapidxml in boost/property_tree/detail/rapidxml.hpp, template
// flags 0: declarations, comments, doctypes and processing instructions skipped, closing tag
// names not checked). The document level follows xml_document::parse, markup parse_node,
// elements parse_element and parse_node_attributes, an element's content
// parse_node_contents, each with the reader's own character classes. The reader recurses
// once per element; the scan keeps that stack as the counter `depth`, raised where the
// reader calls parse_element for a named element. So at every point of the text the reader
// reaches, the scan has the reader's depth. Where the reader throws, the scan stops: the
// reader gets no deeper either. The one check left out is the decoding of character
// references (`&...;`); a reference never spans a quote, '<' or the end, so leaving it out
// can only let the scan go on past a point where the reader already threw.
//
// A simpler count (every '<' opens, every "</" and "/>" closes) is not safe: an attribute
// value may hold any number of "/>" and "</", and so may a comment or a doctype, and each
// would take a level off the count that the reader keeps.

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Element names: anything but white space, '/', '>', '?' and the end. Quotes, '<', '=' and
// '!' are name characters to the reader.
bool is_name_char(char c) { return c != '\0' && !is_white(c) && c != '/' && c != '>' && c != '?'; }

// Attribute names: anything but white space, '/', '<', '>', '=', '?', '!' and the end.
bool is_attribute_name_char(char c) {
  return c != '\0' && !is_white(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' &&
         c != '!';
}

// A position in the text. Past the end it reads '\0', as the reader reads its terminator.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  [[nodiscard]] bool at_end() const { return at_ >= text_.size(); }
  [[nodiscard]] bool looking_at(std::string_view prefix) const {
    return text_.substr(std::min(at_, text_.size())).substr(0, prefix.size()) == prefix;
  }
  void advance(std::size_t count = 1) { at_ += count; }

  // Skips the characters `wanted` accepts; false when there was none.
  template <typename Wanted>
  bool skip_while(Wanted wanted) {
    const std::size_t start = at_;
    while (wanted(peek())) ++at_;
    return at_ != start;
  }

  // Moves just past the first `terminator`; false when the text ends before one.
  bool skip_past(std::string_view terminator) {
    const std::size_t found = text_.find(terminator, std::min(at_, text_.size()));
    if (found == std::string_view::npos) return false;
    at_ = found + terminator.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The reader's parse_doctype, after "<!DOCTYPE ": up to the '>' outside square brackets.
bool skip_doctype(Cursor& in) {
  while (in.peek() != '>') {
    if (in.at_end()) return false;
    if (in.peek() == '[') {
      in.advance();
      for (int brackets = 1; brackets > 0; in.advance()) {
        if (in.at_end()) return false;
        if (in.peek() == '[') ++brackets;
        if (in.peek() == ']') --brackets;
      }
    } else {
      in.advance();
    }
  }
  in.advance();
  return true;
}

// Markup after "<?" or "<!" that holds no element; false where the reader throws. A
// declaration skips "xml " before it looks for "?>", which cannot stand in those four bytes,
// so one search serves both.
bool skip_non_element(Cursor& in) {
  if (in.peek() == '?') {
    in.advance();
    return in.skip_past("?>");
  }
  if (in.looking_at("!--")) {
    in.advance(3);
    return in.skip_past("-->");
  }
  if (in.looking_at("![CDATA[")) {
    in.advance(8);
    return in.skip_past("]]>");
  }
  if (in.looking_at("!DOCTYPE") && is_white(in.peek(8))) {
    in.advance(9);
    return skip_doctype(in);
  }
  in.advance();
  return in.skip_past(">");
}

enum class Tag_End { kContentFollows, kEmpty, kMalformed };

// The reader's parse_node_attributes and the end of parse_element, after the element's name.
Tag_End rest_of_start_tag(Cursor& in) {
  in.skip_while(is_white);
  while (is_attribute_name_char(in.peek())) {
    in.skip_while(is_attribute_name_char);
    in.skip_while(is_white);
    if (in.peek() != '=') return Tag_End::kMalformed;
    in.advance();
    in.skip_while(is_white);
    const char quote = in.peek();
    if (quote != '\'' && quote != '"') return Tag_End::kMalformed;
    in.advance();
    in.skip_while([quote](char c) { return c != quote && c != '\0'; });
    if (in.peek() != quote) return Tag_End::kMalformed;
    in.advance();
    in.skip_while(is_white);
  }
  if (in.peek() == '>') {
    in.advance();
    return Tag_End::kContentFollows;
  }
  if (in.peek() == '/' && in.peek(1) == '>') {
    in.advance(2);
    return Tag_End::kEmpty;
  }
  return Tag_End::kMalformed;
}

// An end tag, from its "</": a name, white space and ">"; false where the reader throws.
bool skip_end_tag(Cursor& in) {
  in.advance(2);
  in.skip_while(is_name_char);
  in.skip_while(is_white);
  if (in.peek() != '>') return false;
  in.advance();
  return true;
}

// Moves to the next '<' the reader acts on `depth` elements deep. False where the text has
// none: the reader stops there at the document level and throws inside an element.
bool to_next_markup(Cursor& in, std::size_t depth) {
  if (depth == 0) {
    // The document level: white space, then markup or the end.
    in.skip_while(is_white);
    return !in.at_end() && in.peek() == '<';
  }
  // An element's content: text up to the next '<'.
  in.skip_while([](char c) { return c != '<' && c != '\0'; });
  return !in.at_end();
}

}  // namespace

bool xml_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  // The reader's text ends at its first zero byte.
  Cursor in(text.substr(0, text.find('\0')));
  if (in.looking_at("\xEF\xBB\xBF")) in.advance(3);  // parse_bom
  std::size_t depth = 0;
  while (to_next_markup(in, depth)) {
    if (depth > 0 && in.peek(1) == '/') {
      if (!skip_end_tag(in)) return false;
      --depth;
      continue;
    }
    in.advance();  // '<'
    if (in.peek() == '?' || in.peek() == '!') {
      if (!skip_non_element(in)) return false;
      continue;
    }
    if (!in.skip_while(is_name_char)) return false;
    // The reader is inside this element from here on, whatever its tag turns out to be.
    if (depth + 1 > max_depth) return true;
    switch (rest_of_start_tag(in)) {
      case Tag_End::kContentFollows: ++depth; break;
      case Tag_End::kEmpty: break;
      case Tag_End::kMalformed: return false;
    }
  }
  return false;
}
