// Whether a command is there to be started, as the shell would look for it.
#ifndef MTD_UPDATE_SYS_TOOL_PATH_H_
#define MTD_UPDATE_SYS_TOOL_PATH_H_

#include <string>

// Whether `name` is an executable regular file in one of the absolute entries of
// `search_path`, as the shell finds a command; the other entries name the package folder.
bool is_tool_on_path(const std::string& name, const std::string& search_path);

#endif  // MTD_UPDATE_SYS_TOOL_PATH_H_
