// The ways a run of the updater ends, in one table: for each, the notice an update prints on
// standard output, how its summary line begins, its exit status under --exit-code and the
// word the USB handler and the fleet module log for that status; and the fixed lines as
// mtd-update(8) lists them. Not the summaries themselves: the update sequence writes those
// with their reasons. outcome_docs_test holds the page's OUTPUT and EXIT STATUS and the
// two scripts' outcome() to these tables byte for byte.
#ifndef MTD_UPDATE_UPDATE_OUTCOMES_H_
#define MTD_UPDATE_UPDATE_OUTCOMES_H_

#include <optional>

#include "update/notices.h"
#include "update/run_report.h"

// How the summary of a package whose image or signature cannot be verified begins.
constexpr const char* kChecksumErrorSummary = "update file checksum error: ";
// How the other summaries begin; the sequence adds what it found.
constexpr const char* kUpdatedSummary = "updated: ";
constexpr const char* kInstalledSummary = "already installed: the device records ";
constexpr const char* kNotWrittenSummary = "not written: ";
constexpr const char* kWriteFailedSummary = "write failed: ";
constexpr const char* kNotRecordedSummary = "written but not recorded: ";
constexpr const char* kRecordUnreadSummary = "written but the record does not read back: ";
constexpr const char* kNoManifestSummary = "no usable manifest in ";
constexpr const char* kWouldWriteSummary = "would write ";

// With or without --exit-code: the outcomes decided outside the update sequence. Running out
// of memory can stop a run anywhere, after the erase too: it ends with a line on standard
// error and no summary, and with a status of its own, so that no script takes it for a
// missing manifest or reboots after it.
constexpr int kNoManifestStatus = 255;
constexpr int kUsageErrorStatus = 2;
constexpr int kOutOfMemoryStatus = 6;

struct Outcome {
  // The update sequence's verdict; nothing for an outcome decided before it runs.
  std::optional<Run_Verdict> verdict;
  const char* notice;   // printed five times by an update, never by --check; nullptr: none
  const char* summary;  // how the summary line begins; nullptr: the run writes none
  int status;           // the exit status under --exit-code
};

// In the order mtd-update(8) lists the summaries (OUTPUT).
inline constexpr Outcome kOutcomes[] = {
    {Run_Verdict::kUpdated, nullptr, kUpdatedSummary, 0},
    {Run_Verdict::kInstalled, kAlreadyUpdatedNotice, kInstalledSummary, 3},
    {Run_Verdict::kRefused, kChecksumErrorNotice, kChecksumErrorSummary, 1},
    {Run_Verdict::kRefused, kWriteErrorNotice, kNotWrittenSummary, 1},
    {Run_Verdict::kFailed, kWriteErrorNotice, kWriteFailedSummary, 4},
    {Run_Verdict::kNotRecorded, nullptr, kNotRecordedSummary, 5},
    {Run_Verdict::kNotRecorded, nullptr, kRecordUnreadSummary, 5},
    {std::nullopt, kMissingManifestNotice, kNoManifestSummary, kNoManifestStatus},
    // An installed image whose signed version could not be raised (SIGNED PACKAGES).
    {Run_Verdict::kNotRecorded, kAlreadyUpdatedNotice, kInstalledSummary, 5},
    // The verdict of --check alone, as its last line on standard output.
    {Run_Verdict::kWritable, nullptr, kWouldWriteSummary, 0},
    {std::nullopt, nullptr, nullptr, kUsageErrorStatus},
    {std::nullopt, nullptr, nullptr, kOutOfMemoryStatus},
};

struct Exit_Status {
  int status;
  const char* word;  // what the USB handler and the fleet module log for it
  const char* page;  // its entry in mtd-update(8), EXIT STATUS, with --exit-code (roff)
};

// In the order mtd-update(8) lists them.
inline constexpr Exit_Status kExitStatuses[] = {
    {0, "updated", "updated: written, read back equal, recorded (a check: it would be written)."},
    {1, "refused, nothing on the device was touched",
     R"(refused: nothing on the device was touched (an update file checksum error, the
check that the write can succeed, or the removal of the record failed).)"},
    {3, "already installed, nothing done", "already installed: nothing was done."},
    {4, "failed after the erase began, no image is installed",
     R"(failed after the erase began: no image is recorded, and the flash holds no
valid image.
Do not reboot; run the update again.
When it fails again, on the same eraseblock where the summary names one, the
flash needs service.)"},
    {5, "written but not recorded",
     R"(written and read back equal, but not recorded: a set script failed, or what it
set does not read back from the dump.
The flash holds the image; check the environment scripts and
.IR /etc/fw_env.config ,
since until the record reads back every run writes the image again.
Also for an image installed already whose signed version could not be recorded
(see
.BR "SIGNED PACKAGES" ).)"},
    {kNoManifestStatus, "no usable manifest", "no usable manifest."},
    {kUsageErrorStatus, "the updater refused its arguments", "usage error; nothing was run."},
    {kOutOfMemoryStatus, "ran out of memory, the flash may hold no valid image",
     R"(memory ran out, as above: the flash may hold no valid image.
Do not reboot; run the update again.)"},
};

// A line the updater prints on standard output, as mtd-update(8) lists it (OUTPUT).
struct Fixed_Line {
  const char* text;         // as printed, %s where the line holds `placeholder`
  const char* placeholder;  // the page's name for what stands in place of %s; nullptr: none
  int times;                // printed this many times in a row
  bool by_check;            // --check prints it too
  const char* page;         // what it says, for the page (roff)
};

inline constexpr Fixed_Line kFixedLines[] = {
    {kManifestReadErrorLine, nullptr, 3, true,
     R"(the manifest is missing, unreadable, malformed, too large, not a
regular file or nested too deeply.)"},
    {kMissingManifestNotice, nullptr, 5, false,
     R"(there is no usable manifest: no non-empty
.B checksum
text.)"},
    {kRecordedChecksumLine, "RECORDED", 1, true,
     R"(the checksum the device has recorded, empty when none, escaped as the
lines on standard error are.)"},
    {kAlreadyUpdatedNotice, nullptr, 5, false, "the image is installed already; nothing was done."},
    {kChecksumErrorNotice, nullptr, 5, false,
     R"(the image's digest does not match its name, or the path cannot be
verified; a line on standard error says which; nothing was touched.)"},
    {kWriteErrorNotice, nullptr, 5, false,
     R"(the image cannot be written, or removing the record, erasing,
writing or reading back failed.)"},
};

// The exit status under --exit-code of a run that ended with `verdict`: what a handler that
// starts the updater by itself decides on, such as whether to reboot.
int outcome_status(Run_Verdict verdict);

#endif  // MTD_UPDATE_UPDATE_OUTCOMES_H_
