// Builds the command lines the device operations run from fixed patterns.
#ifndef MTD_UPDATE_SYS_COMMAND_TEMPLATE_H_
#define MTD_UPDATE_SYS_COMMAND_TEMPLATE_H_

#include <string>

#include "sys/function_ref.h"

// Puts `value` in the place of the first "%s%" of `pattern`, as exactly one shell word:
// a value of plain characters (letters, digits, @%+=:,./_-) stands as it is, any other goes
// in single quotes, and an empty one becomes ''. The value comes from the update package,
// so nothing in it may run a command, expand or split. The rest of the pattern is copied.
std::string format_command(const char* pattern, const std::string& value);

// Runs `command` through /bin/sh, after what this process printed so far: the tools write
// straight to our standard output, and our own lines must come out first. True only when it
// ended with status 0.
bool run_system(const std::string& command);

// What a tool run with run_system_reading_output says, as it comes. The listeners are
// referred to, not kept: build the Tool_Output in the call's own arguments.
struct Tool_Output {
  // Each piece of its standard output ended by a line feed or a carriage return (the flash
  // tools rewrite a progress line with the latter), without that end; a last unended piece
  // too.
  Function_Ref<void(const std::string&)> line;
  // Around each piece of its standard error, which is passed on to ours between the two.
  Function_Ref<void()> before_message;
  Function_Ref<void()> after_message;
};

// run_system, with the command's standard output read by `output` in place of reaching ours,
// and what it writes on standard error passed on to ours as it comes and kept in `messages`,
// for what the tools' own words can tell beyond their exit status.
bool run_system_reading_output(const std::string& command, const Tool_Output& output,
                               std::string* messages);

#endif  // MTD_UPDATE_SYS_COMMAND_TEMPLATE_H_
