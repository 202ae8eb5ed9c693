#include "sys/escaped_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(EscapedText, ControlsBackslashesAndInvalidUtf8AreEscapedAndNothingElse) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // clang-format off
  const Case cases[] = {
      {"plain/folder name-1.2_x", "plain/folder name-1.2_x"},
      {"x\nmtd-update: updated: forged\ny", "x\\nmtd-update: updated: forged\\ny"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Kcleared\x7f", "\\x1b[2Kcleared\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // A backslash is doubled, so an escape in the text never reads as one of ours.
      {"C:\\new", "C:\\\\new"},
      {"\\n", "\\\\n"},
      // UTF-8 stays readable; its C1 controls (NEL, CSI) are escaped byte by byte.
      {"\xe2\x80\x90\xe2\x80\x90" "check \xe2\x80\x94 \xc3\xa9",
       "\xe2\x80\x90\xe2\x80\x90" "check \xe2\x80\x94 \xc3\xa9"},
      {"a\xc2\x85" "b\xc2\x9b" "c\xc2\xa0", "a\\xc2\\x85b\\xc2\\x9bc\xc2\xa0"},
      // The ends of the C1 range, U+0080 and U+009F, and the characters just outside it.
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|\x7e", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0|\x7e"},
      // Bytes that are not valid UTF-8 are escaped one by one; a valid sequence after them
      // stays.
      {"lone \x9b[2J and \xff", "lone \\x9b[2J and \\xff"},
      {"end\xc2", "end\\xc2"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"\xe2\x80\xc3\xa9", "\\xe2\\x80\xc3\xa9"},
      {"overlong \xc0\x80 \xe0\x80\x80 \xf0\x80\x80\x80",
       R"(overlong \xc0\x80 \xe0\x80\x80 \xf0\x80\x80\x80)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
      {"past U+10FFFF \xf4\x90\x80\x80", R"(past U+10FFFF \xf4\x90\x80\x80)"},
      // The last code points of each length stay.
      {"\xdf\xbf \xed\x9f\xbf \xef\xbf\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xdf\xbf \xed\x9f\xbf \xef\xbf\xbf \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escaped_text(c.text), c.shown);
  }
}

}  // namespace
