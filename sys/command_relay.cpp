#include "sys/command_relay.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "sys/text_pieces.h"

namespace {

// The most one splice hands on: what a pipe holds by default.
constexpr std::size_t kPiece = 64 * 1024UL;

// What the source's pipe may hold while the relay waits for it to fill.
constexpr int kSourcePipeSize = 1024 * 1024;

// How long the relay lets a source that runs dry fill its pipe again.
constexpr long kRefillNanoseconds = 2L * 1000 * 1000;

// Bytes waiting in the pipe read through `end`; 0 when it cannot tell.
int pending_bytes(int end) {
  int pending = 0;
  return ioctl(end, FIONREAD, &pending) == 0 ? pending : 0;
}

// A shell running `command` with `input` and `output` as its standard input and output (-1:
// ours); 0 when it could not be started.
pid_t spawn_shell(const std::string& command, int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  const char* shell_argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t shell = 0;
  const int spawned = posix_spawn(&shell, "/bin/sh", &actions, nullptr,
                                  const_cast<char* const*>(shell_argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? shell : 0;
}

void wait_for(pid_t shell) {
  int status = 0;
  while (shell != 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads `descriptor` to its end and closes it.
std::string read_all(int descriptor) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(descriptor);
  return text;
}

}  // namespace

std::string relay_command(const std::string& source, const std::string& sink,
                          Function_Ref<void(std::uint64_t)> passed) {
  // Only the shells get their ends; ours stay ours alone, so each pipe ends when its writer
  // does.
  int from_source[2];
  int to_sink[2];
  int from_sink[2];
  if (pipe2(from_source, O_CLOEXEC) != 0) return "";
  // Room for what the source writes while the relay waits (below). Where the system allows
  // less, the default stands: the source then waits for the relay sooner, no byte is lost.
  static_cast<void>(fcntl(from_source[1], F_SETPIPE_SZ, kSourcePipeSize));
  if (pipe2(to_sink, O_CLOEXEC) != 0) {
    close(from_source[0]);
    close(from_source[1]);
    return "";
  }
  if (pipe2(from_sink, O_CLOEXEC) != 0) {
    for (const int end : {from_source[0], from_source[1], to_sink[0], to_sink[1]}) close(end);
    return "";
  }
  // The commands write their messages to our standard error directly.
  fflush(stdout);
  const pid_t sink_shell = spawn_shell(sink, to_sink[0], from_sink[1]);
  close(to_sink[0]);
  close(from_sink[1]);
  const pid_t source_shell = sink_shell != 0 ? spawn_shell(source, -1, from_source[1]) : 0;
  close(from_source[1]);
  std::uint64_t count = 0;
  if (source_shell != 0) {
    for (;;) {
      // The kernel hands the source's pipe buffers on to the sink's pipe as they are: the
      // bytes are counted, not copied through this process.
      const ssize_t got = splice(from_source[0], nullptr, to_sink[1], nullptr, kPiece, 0);
      if (got < 0 && errno == EINTR) continue;
      // A sink that stopped reading ends the relay: the source then ends on its broken pipe.
      if (got <= 0) break;
      count += static_cast<std::uint64_t>(got);
      passed(count);
      // nanddump writes one flash page at a time, more slowly than a digest reads: relayed
      // as each page came, every page would wake this process and the digest once more
      // than a shell pipeline does. A source that ran dry gets a moment to write more, and
      // the next splice takes it in one piece. A sink that is the slower (the source's pipe
      // still holds bytes) is never kept waiting.
      if (static_cast<std::size_t>(got) < kPiece && pending_bytes(from_source[0]) == 0) {
        const timespec refill{0, kRefillNanoseconds};
        nanosleep(&refill, nullptr);
      }
    }
  }
  close(from_source[0]);
  close(to_sink[1]);
  std::string output = read_all(from_sink[0]);
  wait_for(source_shell);
  wait_for(sink_shell);
  if (sink_shell == 0 || source_shell == 0) return "";
  return std::string(trimmed(output));
}
