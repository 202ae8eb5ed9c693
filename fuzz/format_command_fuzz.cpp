// Any value put into a command line comes back from the shell byte for byte, as a single
// argument, without running anything else.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sys/command_template.h"
#include "sys/pipe_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  // A command line is a C string: it cannot carry a zero byte.
  value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());

  // printf repeats its format for every extra argument, so a value split in two shows. Its
  // output holds no zero byte, so it comes back whole as text, as the updater reads commands.
  if (run_command_text(format_command("printf '<%s>' %s%", value)) != "<" + value + ">") abort();
  return 0;
}
