// text_pieces: the one reader of plain text the program has for what tools, the kernel and
// files print: lines, fields between separators, blank-separated words and unsigned numbers.
// Parses text only, in views on the caller's string, which must outlive them.
#ifndef MTD_UPDATE_SYS_TEXT_PIECES_H_
#define MTD_UPDATE_SYS_TEXT_PIECES_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The white space of the C locale, which the system's tools print and read.
constexpr const char* kBlanks = " \t\n\v\f\r";

// The pieces of `text` between `separator`s, as std::getline gives them: an empty piece
// between two separators in a row stays, the separator that ends the text starts none, and
// an empty text has none.
std::vector<std::string_view> text_pieces(std::string_view text, char separator);

// The words of `text`: its runs of characters none of which is among `blanks`.
std::vector<std::string_view> words_of(std::string_view text, const char* blanks = kBlanks);

// `text` without the `blanks` at its start and end.
std::string_view trimmed(std::string_view text, const char* blanks = kBlanks);

// The value of `text`, digits of `base` (10, or 16 in either case) and nothing else; nothing
// for an empty text or a value past 64 bits, which is refused rather than wrapped. Leading
// zeros add nothing.
std::optional<std::uint64_t> number_of(std::string_view text, int base = 10);

#endif  // MTD_UPDATE_SYS_TEXT_PIECES_H_
