// The process-wide setting every run starts from: which descriptors are open, which commands
// the shell may find, what reaches them, and which signals from the surroundings the run
// ignores.
#ifndef MTD_UPDATE_SYS_RUN_ENVIRONMENT_H_
#define MTD_UPDATE_SYS_RUN_ENVIRONMENT_H_

#include <string>

// The entries of `list`, split at any of `separators`, that are absolute paths, joined by ':'
// in their order; empty when there are none. An empty or relative entry is taken from the
// working directory, which is the update package: nothing of it may be run or loaded.
std::string absolute_entries(const std::string& list, const char* separators);

// The search path with empty and relative entries dropped, the absolute ones in their
// order; the system's default when none is left.
std::string clean_search_path(const std::string& path);

// Puts /dev/null on each of standard input, output and error that is closed, so that no file
// the updater opens later takes its place and every tool starts with all three open. Runs
// before anything else opens a file.
void open_standard_descriptors();

// Prepares the process before anything runs: the tools' environment (the caller's, with the
// cleaned PATH, the loader's lists kept to absolute entries, no shell start-up file and the
// C locale), standard input from /dev/null (no tool may wait on, or read, what the caller's
// terminal gives), and SIGHUP and SIGPIPE ignored, by the tools too, so that losing the
// terminal or the reader of the output never cuts an update short.
void prepare_run_environment();

#endif  // MTD_UPDATE_SYS_RUN_ENVIRONMENT_H_
