#include "device/command_template.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("@%+=:,./_-", c) != nullptr;
}

std::string shell_word(const std::string& value) {
  bool plain = !value.empty();
  for (const char c : value) plain = plain && c != '\0' && is_plain(c);
  if (plain) return value;

  std::string quoted = "'";
  for (const char c : value) {
    // A quote cannot stand inside single quotes: close them, add an escaped one, reopen.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::string format_command(const char* pattern, const std::string& value) {
  std::string command;
  for (const char* at = pattern; *at != '\0'; ++at) {
    // Compared one after the other, so nothing past the terminator is read.
    if (at[0] == '%' && at[1] == 's' && at[2] == '%') {
      return command + shell_word(value) + (at + 3);
    }
    command += *at;
  }
  return command;
}

bool run_system(const std::string& command) {
  fflush(stdout);
  return std::system(command.c_str()) == 0;
}

bool run_system_keeping_messages(const std::string& command, std::string* messages) {
  int pipe_ends[2];
  // Only the shell's standard error gets the write end; the read end stays ours alone.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  const char* shell_argv[] = {"sh", "-c", command.c_str(), nullptr};
  fflush(stdout);
  pid_t shell = 0;
  const int spawned = posix_spawn(&shell, "/bin/sh", &actions, nullptr,
                                  const_cast<char* const*>(shell_argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(pipe_ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    messages->append(buffer, static_cast<std::size_t>(count));
    // Passed on whether or not our standard error takes it: the tool must never wait on a
    // full pipe because nobody reads what it says.
    [[maybe_unused]] const ssize_t shown =
        write(STDERR_FILENO, buffer, static_cast<std::size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
