#include "main/escaped_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(EscapedText, ControlCharactersAndBackslashesAreEscapedAndNothingElse) {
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
      {"end\xc2", "end\xc2"},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escaped_text(c.text), c.shown);
  }
}

}  // namespace
