// Runs the installed mtd-update as a device would: as its own process, in a package folder,
// with standard output and standard error going to files.
#ifndef MTD_UPDATE_TESTS_PROGRAM_RUN_H_
#define MTD_UPDATE_TESTS_PROGRAM_RUN_H_

#include <map>
#include <string>
#include <vector>

#include "tests/scratch_files.h"

struct Program_Result {
  std::string out;
  std::string err;
  // The exit status, or 128 plus the signal that ended the program.
  int status = -1;
};

// Runs `program` without arguments in `folder`, with `environment` added to this process's
// own, in a session of its own so that a simulated power cut ends only the program. When
// E2E_PROGRAM_WRAPPER (from `environment`, else this process's) names a command, such as
// "valgrind -q", the program runs under it.
Program_Result run_program(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

// What run_program runs: `program`, under E2E_PROGRAM_WRAPPER when there is one.
std::vector<std::string> program_command(const std::string& program,
                                         const std::map<std::string, std::string>& environment);

// Runs `command`, a program and its arguments, the same way but never under
// E2E_PROGRAM_WRAPPER: that checks the memory of the C++ program, and a shell script's
// interpreter or a system tool has leaks of its own.
Program_Result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

#endif  // MTD_UPDATE_TESTS_PROGRAM_RUN_H_
