/*
 * Turns any bytes into one line that can be shown safely. Backslash, newline, carriage return and
 * tab get two-character escapes. Other C0 controls, DEL and the two-byte UTF-8 C1 controls become
 * \xNN for each byte, and every other byte is copied as it is.
 */
#include "main/escaped_text.h"

namespace {

void append_hex(std::string* out, unsigned char byte) {
  constexpr const char* kDigits = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xf];
}

// U+0080 to U+009F in UTF-8: 0xc2 followed by 0x80 to 0x9f.
bool starts_c1_control(const std::string& text, std::size_t i) {
  // A lone 0xc2 at the end has no second byte and is copied unchanged, and so is 0xc2 0xa0, which
  // lies past the C1 range.
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

std::string escaped_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex(&out, byte);
    } else if (starts_c1_control(text, i)) {
      append_hex(&out, byte);
      append_hex(&out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}
