#include "main/run_report.h"

#include <syslog.h>

#include "main/escaped_text.h"
#include "main/print_notice.h"
#include "main/syslog_send.h"

bool is_failure(Run_Verdict verdict) {
  return verdict == Run_Verdict::kRefused || verdict == Run_Verdict::kFailed ||
         verdict == Run_Verdict::kNotRecorded;
}

void report_run(const Run_Report& report, const std::string& system_root) {
  print_reason(report.summary);
  send_to_syslog(is_failure(report.verdict) ? LOG_ERR : LOG_NOTICE, escaped_text(report.summary),
                 system_root);
}
