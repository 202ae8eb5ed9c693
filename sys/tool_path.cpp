/*
 * Reports whether a command name resolves to an executable regular file in an absolute folder of a
 * colon-separated search path.
 */
#include "sys/tool_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sys/text_pieces.h"

bool is_tool_on_path(const std::string& name, const std::string& search_path) {
  for (const std::string_view folder : text_pieces(search_path, ':')) {
    // Empty and relative entries are skipped, so the current folder is never searched.
    if (folder.empty() || folder[0] != '/') continue;
    std::string file(folder);
    file += "/";
    file += name;
    struct stat info {};
    // S_ISREG keeps out directories, which can also pass X_OK; stat follows symlinks, so a link to
    // an executable counts.
    if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}
