// Whatever the bytes, what the updater shows of them is valid UTF-8 without a control
// character or a C1 control, and text that needs no escape comes out byte for byte. The C
// library's own UTF-8 decoder is the judge, not the updater's.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "sys/escaped_text.h"

namespace {

bool is_control(wchar_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether `text` decodes as UTF-8 into characters none of which is a control.
bool is_printable_utf8(const std::string& text) {
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t c = 0;
    const std::size_t length = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (length == 0 || length > text.size() - i || is_control(c)) return false;
    // glibc takes surrogates and code points past U+10FFFF, which UTF-8 excludes.
    if ((c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = escaped_text(text);
  if (!is_printable_utf8(shown)) abort();
  if (is_printable_utf8(text) && text.find('\\') == std::string::npos && shown != text) abort();
  return 0;
}
