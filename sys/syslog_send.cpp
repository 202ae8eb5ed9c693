#include "sys/syslog_send.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a busy daemon to catch up, short enough that a stuck one cannot hold up
// the run (and what the run started) noticeably.
constexpr std::chrono::milliseconds kPatience{1000};

int milliseconds_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// What syslog() sends: "<PRI>Mmm dd hh:mm:ss mtd-update[PID]: MESSAGE", local time.
std::string log_line(int severity, const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof(stamp), "%b %e %T", &local);
  }
  return "<" + std::to_string(LOG_USER | severity) + ">" + stamp + " mtd-update[" +
         std::to_string(getpid()) + "]: " + message;
}

// A socket of `type` connected to the log socket at `path`, or -1. A stream socket whose listener's
// backlog is full is refused at once rather than queued, so that refusal is tried again until
// `deadline`.
int connect_log(int type, const std::string& path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const bool again = errno == EINTR || errno == EAGAIN;
    if (!again || milliseconds_until(deadline) == 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    poll(nullptr, 0, 10);
  }
  return fd;
}

// Sends all of `data`, waiting for room in the daemon's queue until `deadline` at most; what
// is left then is dropped.
void send_until(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent =
        send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd writable{fd, POLLOUT, 0};
    const int wait = milliseconds_until(deadline);
    if (wait == 0 || (poll(&writable, 1, wait) < 0 && errno != EINTR)) return;
  }
}

}  // namespace

void send_to_syslog(int severity, const std::string& message, const std::string& system_root) {
  const std::string socket_path = system_root + "/dev/log";
  const Clock::time_point deadline = Clock::now() + kPatience;
  std::string line = log_line(severity, message);
  int fd = connect_log(SOCK_DGRAM, socket_path, deadline);
  if (fd < 0 && errno == EPROTOTYPE) {
    fd = connect_log(SOCK_STREAM, socket_path, deadline);
    // On a stream the daemon tells one message from the next by a NUL after each.
    line += '\0';
  }
  if (fd < 0) return;
  send_until(fd, line, deadline);
  close(fd);
}
