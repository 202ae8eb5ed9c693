#include "sys/command_template.h"

#include <fcntl.h>
#include <poll.h>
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

// Hands each complete piece of `pending` to `line`, keeping what follows the last end.
void hand_on_lines(std::string* pending, Function_Ref<void(const std::string&)> line) {
  std::size_t start = 0;
  for (std::size_t at = pending->find_first_of("\r\n"); at != std::string::npos;
       at = pending->find_first_of("\r\n", start)) {
    line(pending->substr(start, at - start));
    start = at + 1;
  }
  pending->erase(0, start);
}

// One read of `*end` into `piece`; at the end of its data, closes it and sets it to -1.
void read_piece(int* end, std::string* piece) {
  char buffer[4096];
  ssize_t count = 0;
  do {
    count = read(*end, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    close(*end);
    *end = -1;
    return;
  }
  piece->assign(buffer, static_cast<std::size_t>(count));
}

// Reads a tool's standard output (`out`) and standard error (`err`) as they come, until both
// end, and closes them: the tool must never wait on a full pipe because nobody reads it.
void read_tool_output(int out, int err, const Tool_Output& output, std::string* messages) {
  pollfd ends[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string pending;
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::string piece;
    if (ends[0].fd >= 0 && ends[0].revents != 0) {
      read_piece(&ends[0].fd, &piece);
      pending += piece;
      hand_on_lines(&pending, output.line);
    }
    piece.clear();
    if (ends[1].fd >= 0 && ends[1].revents != 0) read_piece(&ends[1].fd, &piece);
    if (piece.empty()) continue;
    messages->append(piece);
    output.before_message();
    // Passed on whether or not our standard error takes it.
    [[maybe_unused]] const ssize_t shown = write(STDERR_FILENO, piece.data(), piece.size());
    output.after_message();
  }
  for (const pollfd& end : ends) {
    if (end.fd >= 0) close(end.fd);
  }
  if (!pending.empty()) output.line(pending);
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

bool run_system_reading_output(const std::string& command, const Tool_Output& output,
                               std::string* messages) {
  int out_pipe[2];
  int err_pipe[2];
  // Only the shell gets the write ends; the read ends stay ours alone.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  const char* shell_argv[] = {"sh", "-c", command.c_str(), nullptr};
  fflush(stdout);
  pid_t shell = 0;
  const int spawned = posix_spawn(&shell, "/bin/sh", &actions, nullptr,
                                  const_cast<char* const*>(shell_argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  read_tool_output(out_pipe[0], err_pipe[0], output, messages);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
