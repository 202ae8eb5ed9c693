/*
 * Builds strings by appending one part a given number of times; a count of zero gives an empty
 * string.
 */
#include "tests/repeated_text.h"

std::string repeated(const std::string& part, std::size_t count) {
  std::string text;
  text.reserve(part.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += part;
  return text;
}

std::string repeated_lines(const std::string& line, std::size_t count) {
  // For example, ("ok", 2) gives "ok\nok\n".
  return repeated(line + "\n", count);
}
