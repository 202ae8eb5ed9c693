#include "main/run_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

std::string clean_search_path(const std::string& path) {
  std::string cleaned;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string entry = path.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') cleaned += (cleaned.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  return cleaned.empty() ? "/usr/sbin:/usr/bin:/sbin:/bin" : cleaned;
}

void prepare_run_environment() {
  const char* path = std::getenv("PATH");
  setenv("PATH", clean_search_path(path != nullptr ? path : "").c_str(), 1);

  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input >= 0) {
    dup2(null_input, STDIN_FILENO);
    if (null_input != STDIN_FILENO) close(null_input);
  }

  // A write to a closed output then fails instead of ending the process; the run does not
  // look at what its own writes return.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}
