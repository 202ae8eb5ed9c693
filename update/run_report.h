// Run_Report: how one run ended, as the one summary line a technician reads on the console
// and a fleet reads in syslog. Standard output keeps its fixed lines; this is said beside
// them.
#ifndef MTD_UPDATE_UPDATE_RUN_REPORT_H_
#define MTD_UPDATE_UPDATE_RUN_REPORT_H_

#include <string>

enum class Run_Verdict {
  kInstalled,    // the device records the image already
  kWritable,     // a check found nothing that would stop the update
  kUpdated,      // written, read back equal and recorded
  kRefused,      // stopped before anything was touched
  kFailed,       // stopped after the erase began: nothing recorded, no valid image on the flash
  kNotRecorded,  // written and read back equal, but the record could not be written
};

struct Run_Report {
  Run_Verdict verdict;
  std::string summary;
};

// A refusal or a failure: what a fleet's log must flag.
bool is_failure(Run_Verdict verdict);

// Prints "mtd-update: SUMMARY" on standard error and sends SUMMARY to syslog as one
// message with ident mtd-update: LOG_ERR for a refusal or a failure, LOG_NOTICE otherwise;
// both with control characters escaped, so the summary is one line. Without a syslog daemon,
// or with one that does not take the message in time, it is dropped and nothing else changes.
// The log socket is looked for under `system_root` ("" on a device).
void report_run(const Run_Report& report, const std::string& system_root);

#endif  // MTD_UPDATE_UPDATE_RUN_REPORT_H_
