// Runs one shell command into another through this process, which counts the bytes as they
// pass: "nanddump ... | md5sum" with the read-back's progress seen. Not a general pipeline:
// the second command must print its output only once its input has ended.
#ifndef MTD_UPDATE_SYS_COMMAND_RELAY_H_
#define MTD_UPDATE_SYS_COMMAND_RELAY_H_

#include <cstdint>
#include <string>

#include "sys/function_ref.h"

// Starts `source` and `sink` through /bin/sh, hands `source`'s standard output to `sink`'s
// standard input, calling `passed` with the count of bytes handed on so far after each piece,
// and gives back `sink`'s standard output, trimmed at both ends; "" when either could not be
// started. As with a shell pipeline, the commands' exit statuses are not looked at.
std::string relay_command(const std::string& source, const std::string& sink,
                          Function_Ref<void(std::uint64_t)> passed);

#endif  // MTD_UPDATE_SYS_COMMAND_RELAY_H_
