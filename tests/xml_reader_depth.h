// How deep Boost's XML reader itself goes into a text, found by running it: the reference
// the depth scan in package/ is checked against. For tests and fuzzing, not for the program.
#ifndef MTD_UPDATE_TESTS_XML_READER_DEPTH_H_
#define MTD_UPDATE_TESTS_XML_READER_DEPTH_H_

#include <cstddef>
#include <string>

// True when the reader, reading `text` with the program's flags, finishes the start tag of
// an element more than `depth` levels deep (an empty element counts as a level), whether or
// not it goes on to accept the whole text.
bool reader_goes_deeper_than(const std::string& text, std::size_t depth);

#endif  // MTD_UPDATE_TESTS_XML_READER_DEPTH_H_
