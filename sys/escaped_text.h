// escaped_text: how a text from outside (a folder name, a manifest's checksum text, a
// command-line argument) is shown in the updater's own lines, so that no text can start a
// line of its own or move the cursor over one: the summary of a run is always one line.
#ifndef MTD_UPDATE_SYS_ESCAPED_TEXT_H_
#define MTD_UPDATE_SYS_ESCAPED_TEXT_H_

#include <string>

// `text` with each control character written as a C escape: \n, \r, \t for those three,
// \xHH (two lowercase hexadecimal digits) for the other bytes below 0x20 and DEL, and each
// byte of a UTF-8 C1 control (U+0080 to U+009F, such as NEL or CSI) and each byte that is
// not part of valid UTF-8 (a lone 0x9b or 0xff, an overlong form, a surrogate, a sequence
// cut short) as \xHH too. A backslash becomes \\, so every backslash in the result starts
// an escape. Printable ASCII and the rest of valid UTF-8 stay byte for byte.
std::string escaped_text(const std::string& text);

#endif  // MTD_UPDATE_SYS_ESCAPED_TEXT_H_
