#include "device/command_template.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("@%+=:,./_-", c) != nullptr;
}

std::string shell_word(const std::string& value) {
  bool plain = !value.empty();
  for (const char c : value) plain = plain && c != '\0' && is_plain(c);
  if (plain) return value;

  std::string quoted = "'";
  for (const char c : value) {
    // A quote cannot stand inside single quotes: close them, add an escaped one, reopen.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::string format_command(const char* pattern, const std::string& value) {
  std::string command;
  for (const char* at = pattern; *at != '\0'; ++at) {
    // Compared one after the other, so nothing past the terminator is read.
    if (at[0] == '%' && at[1] == 's' && at[2] == '%') {
      return command + shell_word(value) + (at + 3);
    }
    command += *at;
  }
  return command;
}

bool run_system(const std::string& command) {
  fflush(stdout);
  return std::system(command.c_str()) == 0;
}
