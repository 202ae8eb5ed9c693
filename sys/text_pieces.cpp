/*
 * Splits and parses text held in string_views without copying. The pieces it returns point into
 * the caller's text. Number parsing refuses anything but digits and stops before a value would
 * overflow.
 */
#include "sys/text_pieces.h"

#include <algorithm>
#include <limits>

std::vector<std::string_view> text_pieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < text.size();) {
    // When no separator is left, find gives npos, which min turns into the text's end.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    pieces.push_back(text.substr(start, end - start));
    // Past the last separator start reaches size, so "a::b" with ':' gives "a", "", "b" and a
    // trailing separator adds nothing.
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string_view> words_of(std::string_view text, const char* blanks) {
  std::vector<std::string_view> words;
  for (std::size_t start = text.find_first_not_of(blanks); start != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(blanks, start), text.size());
    words.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(blanks, end);
  }
  return words;
}

std::string_view trimmed(std::string_view text, const char* blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

std::optional<std::uint64_t> number_of(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const auto radix = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  for (const char c : text) {
    // base marks a character that is no digit, since no digit value reaches it.
    int digit = base;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    }
    if (digit >= base) return std::nullopt;
    const auto digit_value = static_cast<std::uint64_t>(digit);
    // This guarantees value * radix + digit stays within 64 bits. For example, 1844674407370955161
    // then 5 passes, since (max-5)/10 equals it, while a final 6 fails.
    if (value > (most - digit_value) / radix) return std::nullopt;
    value = value * radix + digit_value;
  }
  return value;
}
