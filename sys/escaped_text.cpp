#include "sys/escaped_text.h"

namespace {

void append_hex(std::string* out, unsigned char byte) {
  constexpr const char* kDigits = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xf];
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `text[i]`, a byte of 0x80 or more;
// 0 when none starts there: a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, or a sequence cut short. A terminal or a log viewer would guess at
// such bytes, and a lone 0x9b is CSI to some of them.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  unsigned char low = 0x80;   // the range of the byte after the lead, which rules out
  unsigned char high = 0xbf;  // overlong forms, surrogates and code points past U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(static_cast<unsigned char>(text[i + k]))) return 0;
  }
  return length;
}

// U+0080 to U+009F in UTF-8: 0xc2 followed by 0x80 to 0x9f.
bool is_c1_control(const std::string& text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 &&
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
    } else if (byte < 0x80) {
      out += text[i];
    } else if (const std::size_t length = utf8_sequence_length(text, i);
               length == 0 || is_c1_control(text, i)) {
      // Byte by byte: a sequence that is not valid may hide the start of a valid one.
      const std::size_t escaped = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < escaped; ++k) {
        append_hex(&out, static_cast<unsigned char>(text[i + k]));
      }
      i += escaped - 1;
    } else {
      out.append(text, i, length);
      i += length - 1;
    }
  }
  return out;
}
