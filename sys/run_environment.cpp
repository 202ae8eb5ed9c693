#include "sys/run_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// The dynamic loader's lists, each with the separators glibc splits it at. An entry that is
// not absolute would load a library from the package folder into every tool, run as root.
struct Loader_List {
  const char* name;
  const char* separators;
};
constexpr Loader_List kLoaderLists[] = {
    {"LD_LIBRARY_PATH", ":;"},
    {"LD_PRELOAD", " :"},
    {"LD_AUDIT", ":"},
};

void keep_absolute_entries(const Loader_List& list) {
  const char* value = std::getenv(list.name);
  if (value == nullptr) return;
  const std::string kept = absolute_entries(value, list.separators);
  if (kept.empty()) {
    unsetenv(list.name);
  } else {
    setenv(list.name, kept.c_str(), 1);
  }
}

}  // namespace

std::string absolute_entries(const std::string& list, const char* separators) {
  std::string kept;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') kept += (kept.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  return kept;
}

std::string clean_search_path(const std::string& path) {
  const std::string cleaned = absolute_entries(path, ":");
  return cleaned.empty() ? "/usr/sbin:/usr/bin:/sbin:/bin" : cleaned;
}

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // Not close-on-exec: the tools are to inherit it. The lower descriptors are open by now,
    // so this one lands where it belongs.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void prepare_run_environment() {
  const char* path = std::getenv("PATH");
  setenv("PATH", clean_search_path(path != nullptr ? path : "").c_str(), 1);
  for (const Loader_List& list : kLoaderLists) keep_absolute_entries(list);
  // Every environment script is a bash script, and a shell would run these files, relative
  // to the package folder, before its commands.
  unsetenv("BASH_ENV");
  unsetenv("ENV");
  // The tools' text is read as bytes: under a UTF-8 locale grep calls a recorded path with
  // a byte that is no character a binary file, and prints no line of it.
  setenv("LC_ALL", "C", 1);

  // dup2 leaves the copy on standard input inheritable; the original is closed at once.
  const int null_input = open("/dev/null", O_RDONLY);
  if (null_input >= 0 && null_input != STDIN_FILENO) {
    dup2(null_input, STDIN_FILENO);
    close(null_input);
  }

  // A write to a closed output then fails instead of ending the process; the run does not
  // look at what its own writes return.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}
