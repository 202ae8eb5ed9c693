// Texts the tests build by repetition: deep documents, and the lines the program prints a
// fixed number of times.
#ifndef MTD_UPDATE_TESTS_REPEATED_TEXT_H_
#define MTD_UPDATE_TESTS_REPEATED_TEXT_H_

#include <cstddef>
#include <string>

// `part` written `count` times in a row.
std::string repeated(const std::string& part, std::size_t count);

// `line` repeated `count` times, each ended by a line feed.
std::string repeated_lines(const std::string& line, std::size_t count);

#endif  // MTD_UPDATE_TESTS_REPEATED_TEXT_H_
