#include "tests/program_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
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

// In a forked child: runs `command` in `folder` with `environment` added, in a session of
// its own, with /dev/null as its standard input and `out` and `error` as its standard output
// and error. Never returns: 120 when the child could not be set up, 121 when nothing ran.
[[noreturn]] void exec_child(const std::vector<std::string>& command, const std::string& folder,
                             const std::map<std::string, std::string>& environment, int out,
                             int error) {
  setsid();
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in < 0 || out < 0 || error < 0 || chdir(folder.c_str()) != 0) _exit(120);
  dup2(null_in, 0);
  dup2(out, 1);
  dup2(error, 2);
  // A run that no simulated device was given has a system root that holds nothing: a test
  // build of the program never reaches the machine's /run, /dev/log or trusted keys.
  setenv("MTD_UPDATE_SYSTEM_ROOT", "/nonexistent/system-root", 0);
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

Program_Result run_program_on_terminal(const std::string& program, const std::string& folder,
                                       const std::map<std::string, std::string>& environment) {
  int terminal = -1;
  int device = -1;
  if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Neither side reaches the program but as its standard output.
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  fcntl(device, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(device, &mode);
  cfmakeraw(&mode);
  tcsetattr(device, TCSANOW, &mode);
  Scratch_Folder capture;
  const std::string err_path = capture.path() + "/err";
  const std::vector<std::string> command = program_command(program, environment);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    exec_child(command, folder, environment, device,
               open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  close(device);
  Program_Result result;
  // Read as it comes, or the program would wait on a full terminal; the terminal gives EIO
  // once every holder of the other side has closed it.
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(terminal, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(count));
  }
  close(terminal);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  result.err = read_whole_file(err_path);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Program_Result run_command(const std::vector<std::string>& command, const std::string& folder,
                           const std::map<std::string, std::string>& environment) {
  return Started_Command(command, folder, environment).wait();
}

Started_Command::Started_Command(const std::vector<std::string>& command, const std::string& folder,
                                 const std::map<std::string, std::string>& environment) {
  if (command.empty()) throw std::invalid_argument("a command needs a program");
  const std::string out_path = capture_.path() + "/out";
  const std::string err_path = capture_.path() + "/err";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    exec_child(command, folder, environment,
               open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
               open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
}

Started_Command::~Started_Command() {
  if (ended_) return;
  // Its process group: the command and whatever it started.
  kill(-pid_, SIGKILL);
  waitpid(pid_, &wait_status_, 0);
}

std::string Started_Command::err() const { return read_whole_file(capture_.path() + "/err"); }

bool Started_Command::ended_within(double seconds) {
  return holds_within(seconds, [this] {
    if (!ended_) ended_ = waitpid(pid_, &wait_status_, WNOHANG) == pid_;
    return ended_;
  });
}

Program_Result Started_Command::wait() {
  if (!ended_ && waitpid(pid_, &wait_status_, 0) != pid_) {
    throw std::runtime_error("waitpid failed");
  }
  ended_ = true;
  return result();
}

Program_Result Started_Command::result() const {
  if (!ended_) throw std::logic_error("the command has not ended");
  Program_Result result;
  result.out = read_whole_file(capture_.path() + "/out");
  result.err = err();
  result.status =
      WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
  return result;
}

bool holds_within(double seconds, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
