#include "main/run_report.h"

#include <syslog.h>

#include <cstdio>

#include "main/print_notice.h"

bool is_failure(Run_Verdict verdict) {
  return verdict == Run_Verdict::kRefused || verdict == Run_Verdict::kFailed ||
         verdict == Run_Verdict::kNotRecorded;
}

void report_run(const Run_Report& report) {
  print_reason(report.summary);
  // No LOG_CONS: a missing daemon must not put the line on the console a second time.
  openlog("mtd-update", LOG_PID, LOG_USER);
  syslog(is_failure(report.verdict) ? LOG_ERR : LOG_NOTICE, "%s", report.summary.c_str());
  closelog();
}
