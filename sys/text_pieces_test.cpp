/*
 * Table-driven tests pin the edge cases of text_pieces, words_of, trimmed and number_of. Every
 * failure streams the input, or the text of its table case, to name it. Expected results are
 * vectors of views or optional values, compared whole.
 */
#include "sys/text_pieces.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Views = std::vector<std::string_view>;

TEST(TextPieces, SplitsAsGetlineDoes) {
  struct Case {
    std::string text;
    char separator;
    Views pieces;
  };
  // A '\r' before '\n' stays in its piece, and a leading separator yields an empty first piece.
  const Case cases[] = {
      {"", '\n', {}},
      {"\n", '\n', {""}},
      {"one", '\n', {"one"}},
      {"one\n", '\n', {"one"}},
      {"one\n\ntwo\n", '\n', {"one", "", "two"}},
      {"one\r\ntwo", '\n', {"one\r", "two"}},
      {"/bin::/usr/bin:", ':', {"/bin", "", "/usr/bin"}},
      {":/sbin", ':', {"", "/sbin"}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_pieces(c.text, c.separator), c.pieces) << c.text;
}

TEST(TextPieces, WordsAreRunsWithoutBlanks) {
  // Text that is empty or made only of blanks has no words.
  EXPECT_EQ(words_of(""), Views{});
  EXPECT_EQ(words_of(" \t\r\n"), Views{});
  EXPECT_EQ(words_of("MemAvailable:  2048 kB\n"), (Views{"MemAvailable:", "2048", "kB"}));
  EXPECT_EQ(words_of("\va\fb\r"), (Views{"a", "b"}));
  // With blanks of its own: a tab is part of a word in text separated by spaces alone.
  EXPECT_EQ(words_of("  0: 00000000 \tBAD ", " "), (Views{"0:", "00000000", "\tBAD"}));
}

TEST(TextPieces, TrimmedDropsBlanksAtBothEndsOnly) {
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed(" \n\t"), "");
  // Blanks inside the text are kept; only the ends are trimmed.
  EXPECT_EQ(trimmed("\v d41d8cd9 x \r\n\f"), "d41d8cd9 x");
  // Text made only of the given blanks trims to an empty view.
  EXPECT_EQ(trimmed("xx", "x"), "");
  // With "\n" as the only blank, the spaces survive.
  EXPECT_EQ(trimmed(" a ", "\n"), " a ");
}

TEST(TextPieces, NumbersAreDigitsOfTheirBaseAloneAndNeverOverflow) {
  struct Case {
    std::string text;
    int base;
    std::optional<std::uint64_t> value;
  };
  // 18446744073709551615 is the largest value and is accepted; one more is refused. Signs, spaces,
  // a newline and a "0x" prefix are all refused. Long runs of leading zeros pass, since zero never
  // overflows.
  const Case cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"1234567890123456789", 10, 1234567890123456789U},
      {"9999999999999999999", 10, 9999999999999999999U},
      {"18446744073709551615", 10, 0xffffffffffffffffU},
      {"18446744073709551616", 10, std::nullopt},
      {"99999999999999999999", 10, std::nullopt},
      {"000000000000000000000042", 10, 42},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1\n", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"e000", 16, 0xe000},
      {"DeadBeef", 16, 0xdeadbeef},
      {"ffffffffffffffff", 16, 0xffffffffffffffffU},
      {"10000000000000000", 16, std::nullopt},
      {"0000000000000000ff", 16, 0xff},
      {"0x10", 16, std::nullopt},
      {"g", 16, std::nullopt},
      {"`", 16, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(number_of(c.text, c.base), c.value) << c.text;
}

}  // namespace
