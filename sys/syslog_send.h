// syslog_send: one message to the local syslog daemon that can never stall the run. The C
// library's syslog() blocks for as long as /dev/log's queue (datagram) or backlog (stream)
// is full: a stuck daemon would keep the updater from ever ending.
#ifndef MTD_UPDATE_SYS_SYSLOG_SEND_H_
#define MTD_UPDATE_SYS_SYSLOG_SEND_H_

#include <string>

// Sends `message` to /dev/log under `system_root` ("" on a device) as syslog() with
// openlog("mtd-update", LOG_PID, LOG_USER) would, at `severity` (LOG_ERR, LOG_NOTICE, ...): a
// datagram socket first, a stream socket when /dev/log is one. A daemon that does not take the
// message within a second, or no daemon at all, loses it; nothing else changes.
void send_to_syslog(int severity, const std::string& message, const std::string& system_root);

#endif  // MTD_UPDATE_SYS_SYSLOG_SEND_H_
