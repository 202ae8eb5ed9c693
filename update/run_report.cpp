/*
 * Reports how a run ended on standard error and to syslog, at LOG_ERR for failure verdicts and
 * LOG_NOTICE otherwise.
 */
#include "update/run_report.h"

#include <syslog.h>

#include "sys/escaped_text.h"
#include "sys/syslog_send.h"
#include "update/print_notice.h"

// kInstalled, kWritable and kUpdated are not failures; kNotRecorded counts as one although nothing
// was refused.
bool is_failure(Run_Verdict verdict) {
  return verdict == Run_Verdict::kRefused || verdict == Run_Verdict::kFailed ||
         verdict == Run_Verdict::kNotRecorded;
}

void report_run(const Run_Report& report, const std::string& system_root) {
  // print_reason flushes standard output first, so the summary comes after the fixed lines already
  // printed.
  print_reason(report.summary);
  send_to_syslog(is_failure(report.verdict) ? LOG_ERR : LOG_NOTICE, escaped_text(report.summary),
                 system_root);
}
