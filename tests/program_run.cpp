#include "tests/program_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// E2E_PROGRAM_WRAPPER, from `environment` or else this process's, split at blanks: a
// command that runs the program, such as "valgrind --error-exitcode=99 -q", for checking
// every end-to-end run under a tool.
std::vector<std::string> wrapper_words(const std::map<std::string, std::string>& environment) {
  const auto given = environment.find("E2E_PROGRAM_WRAPPER");
  const char* wrapper =
      given != environment.end() ? given->second.c_str() : std::getenv("E2E_PROGRAM_WRAPPER");
  std::vector<std::string> words;
  std::istringstream in(wrapper != nullptr ? wrapper : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> program_command(const std::string& program,
                                         const std::map<std::string, std::string>& environment) {
  std::vector<std::string> command = wrapper_words(environment);
  command.push_back(program);
  return command;
}

Program_Result run_program(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& environment) {
  return run_command(program_command(program, environment), folder, environment);
}

Program_Result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::map<std::string, std::string>& environment) {
  if (command.empty()) throw std::invalid_argument("run_command needs a program");
  const Scratch_Folder capture;
  const std::string out_path = capture.path() + "/out";
  const std::string err_path = capture.path() + "/err";

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    const int null_in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || out < 0 || err < 0 || chdir(folder.c_str()) != 0) _exit(120);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](std::string& word) { return word.data(); });
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) throw std::runtime_error("waitpid failed");

  Program_Result result;
  result.out = read_whole_file(out_path);
  result.err = read_whole_file(err_path);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}
