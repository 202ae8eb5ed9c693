// Builds the command lines the device operations run from fixed patterns.
#ifndef MTD_UPDATE_DEVICE_COMMAND_TEMPLATE_H_
#define MTD_UPDATE_DEVICE_COMMAND_TEMPLATE_H_

#include <string>

// Puts `value` in the place of the first "%s%" of `pattern`, as exactly one shell word:
// a value of plain characters (letters, digits, @%+=:,./_-) stands as it is, any other goes
// in single quotes, and an empty one becomes ''. The value comes from the update package,
// so nothing in it may run a command, expand or split. The rest of the pattern is copied.
std::string format_command(const char* pattern, const std::string& value);

// Runs `command` through /bin/sh, after what this process printed so far: the tools write
// straight to our standard output, and our own lines must come out first. True only when it
// ended with status 0.
bool run_system(const std::string& command);

// run_system, with what the command writes on standard error passed on to ours as it comes
// and kept in `messages`, for what the tools' own words can tell beyond their exit status.
bool run_system_keeping_messages(const std::string& command, std::string* messages);

#endif  // MTD_UPDATE_DEVICE_COMMAND_TEMPLATE_H_
