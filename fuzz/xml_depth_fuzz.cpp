// Any text the depth scan lets through within a small bound is one the XML reader itself
// reads without going deeper than that bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/xml_depth.h"
#include "tests/xml_reader_depth.h"

namespace {

// Small, so that short inputs can go past it.
constexpr std::size_t kBound = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!xml_nesting_exceeds(text, kBound) && reader_goes_deeper_than(text, kBound)) abort();
  return 0;
}
