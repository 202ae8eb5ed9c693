#include "sys/command_template.h"

#include <string>

#include <gtest/gtest.h>

#include "sys/pipe_reader.h"

namespace {

TEST(FormatCommand, ReplacesTheFirstPlaceholderOnly) {
  struct Case {
    const char* pattern;
    const char* value;
    const char* command;
  };
  const Case cases[] = {
      {"flash_erase /dev/mtd5 0 1784", "x", "flash_erase /dev/mtd5 0 1784"},
      {"", "x", ""},
      {"nandwrite -s 0 /dev/mtd5 %s%", "pkg/0123abcd", "nandwrite -s 0 /dev/mtd5 pkg/0123abcd"},
      {"md5sum %s% | cut -d' ' -f1", "/abs/path_1.2-x", "md5sum /abs/path_1.2-x | cut -d' ' -f1"},
      {"md5sum %s% | cut -d' ' -f1", "", "md5sum '' | cut -d' ' -f1"},
      {"a %s", "x", "a %s"},
      {"a %sb%s", "x", "a %sb%s"},
      {"%%s%", "v", "%v"},
      {"%s%s%", "v", "vs%"},
      {"%s% and %s%", "v", "v and %s%"},
      {"50%S% %", "v", "50%S% %"},
      {"set %s%", "@%+=:,./_-AZaz09", "set @%+=:,./_-AZaz09"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_command(c.pattern, c.value), c.command) << c.pattern << " / " << c.value;
  }
}

TEST(FormatCommand, QuotesAnyOtherValueAsOneShellWord) {
  struct Case {
    std::string value;
    std::string word;
  };
  const Case cases[] = {
      {"a b", "'a b'"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"x;reboot", "'x;reboot'"},
      {"a|b", "'a|b'"},
      {"a&b", "'a&b'"},
      {"$(touch pwned)", "'$(touch pwned)'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"%s%", "%s%"},
      {"~root", "'~root'"},
      {"*", "'*'"},
      {"-n", "-n"},
      {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_command("x %s%", c.value), "x " + c.word);
}

// The shell gives back every value byte for byte, as exactly one argument, and runs nothing.
TEST(FormatCommand, EveryValueRoundTripsThroughTheShellUnchanged) {
  // clang-format off
  const std::string values[] = {
      "",         " ",      "a b",  "a\tb",   "a\nb",     "\n",         "x;touch /tmp/pwned",
      "a|b",      "a&b",    "$(id)", "`id`",   "it's",     "'",          "''\\'",
      "say \"hi\"", "%s%",  "$HOME", "${x:-y}", "a\\b",     "*",          "~",
      "#not a comment", "a>b", "<a", "!x",   "\x01\x7f\xff", "plain/path_1.2-x",
  };
  // clang-format on
  for (const std::string& value : values) {
    const std::string command = format_command("printf '[%s]' %s% x", value);
    // Two arguments after the format: the value, then "x".
    EXPECT_EQ(run_command_text(command), "[" + value + "][x]") << command;
  }
}

// Every printable character, alone, at the start of a word and inside one: a character the
// shell treats specially only there ("#" begins a comment, "~" a home folder) shows too.
TEST(FormatCommand, EveryPrintableCharacterRoundTripsAnywhereInAWord) {
  std::string command = "printf '[%s]'";
  std::string expected;
  for (char c = ' '; c <= '~'; ++c) {
    for (const std::string& value :
         {std::string(1, c), c + std::string("x"), "x" + std::string(1, c) + "x"}) {
      command += " " + format_command("%s%", value);
      expected += "[" + value + "]";
    }
  }
  EXPECT_EQ(run_command_text(command), expected) << command;
}

}  // namespace
