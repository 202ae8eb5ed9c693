// Runs the installed mtd-update as a device would: as its own process, in a package folder,
// with standard output and standard error going to files.
#ifndef MTD_UPDATE_TESTS_PROGRAM_RUN_H_
#define MTD_UPDATE_TESTS_PROGRAM_RUN_H_

#include <sys/types.h>

#include <functional>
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
// own, in a session of its own so that a simulated power cut ends only the program. Without
// MTD_UPDATE_SYSTEM_ROOT in either, its system root is a folder that does not exist. When
// E2E_PROGRAM_WRAPPER (from `environment`, else this process's) names a command, such as
// "valgrind -q", the program runs under it.
Program_Result run_program(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

// run_program, with the program's standard output a terminal (a pseudo-terminal in raw
// mode, so its bytes come as written): `out` is what the terminal got.
Program_Result run_program_on_terminal(const std::string& program, const std::string& folder,
                                       const std::map<std::string, std::string>& environment);

// What run_program runs: `program`, under E2E_PROGRAM_WRAPPER when there is one.
std::vector<std::string> program_command(const std::string& program,
                                         const std::map<std::string, std::string>& environment);

// Runs `command`, a program and its arguments, the same way but never under
// E2E_PROGRAM_WRAPPER: that checks the memory of the C++ program, and a shell script's
// interpreter or a system tool has leaks of its own.
Program_Result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::map<std::string, std::string>& environment);

// A command started as run_command starts one and left running, for tests of what happens
// while it runs or waits. A command still running when the value goes is killed with the
// tools it started; what an ended command left running is left alone.
class Started_Command {
 public:
  Started_Command(const std::vector<std::string>& command, const std::string& folder,
                  const std::map<std::string, std::string>& environment);
  ~Started_Command();
  Started_Command(const Started_Command&) = delete;
  Started_Command& operator=(const Started_Command&) = delete;

  // The command's own process; tools it started are in its process group.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // What it wrote to standard error so far.
  [[nodiscard]] std::string err() const;
  // Waits at most `seconds` for the command to end; true once it has.
  bool ended_within(double seconds);
  // Its output and exit status; only once it has ended.
  [[nodiscard]] Program_Result result() const;
  // Waits as long as the command runs, as run_command does, then gives its result.
  Program_Result wait();

 private:
  Scratch_Folder capture_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  bool ended_ = false;
};

// Polls `condition` every few milliseconds for at most `seconds`; true once it holds.
bool holds_within(double seconds, const std::function<bool()>& condition);

#endif  // MTD_UPDATE_TESTS_PROGRAM_RUN_H_
