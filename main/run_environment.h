// The process-wide setting every run starts from: which commands the shell may find, what
// they read, and which signals from the surroundings the run ignores.
#ifndef MTD_UPDATE_MAIN_RUN_ENVIRONMENT_H_
#define MTD_UPDATE_MAIN_RUN_ENVIRONMENT_H_

#include <string>

// The search path with empty and relative entries dropped, the absolute ones in their
// order; the system's default when none is left. An empty entry means the working
// directory, which is the update package: its files must never be run as tools.
std::string clean_search_path(const std::string& path);

// Prepares the process before anything runs: the cleaned PATH, standard input from
// /dev/null (no tool may wait on, or read, what the caller's terminal gives), and SIGHUP
// and SIGPIPE ignored, by the tools too, so that losing the terminal or the reader of the
// output never cuts an update short.
void prepare_run_environment();

#endif  // MTD_UPDATE_MAIN_RUN_ENVIRONMENT_H_
