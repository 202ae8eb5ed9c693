#include "update/outcomes.h"

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "package/manifest_tree.h"
#include "tests/repeated_text.h"
#include "tests/scratch_files.h"

namespace {

constexpr Run_Verdict kVerdicts[] = {Run_Verdict::kInstalled, Run_Verdict::kWritable,
                                     Run_Verdict::kUpdated,   Run_Verdict::kRefused,
                                     Run_Verdict::kFailed,    Run_Verdict::kNotRecorded};

// outcome_status is a function of the verdict only when every row of a verdict agrees.
TEST(Outcomes, EachVerdictHasOneExitStatus) {
  for (const Run_Verdict verdict : kVerdicts) {
    std::set<int> statuses;
    for (const Outcome& outcome : kOutcomes) {
      if (outcome.verdict == verdict) statuses.insert(outcome.status);
    }
    ASSERT_EQ(statuses.size(), 1u) << "verdict " << static_cast<int>(verdict);
    EXPECT_EQ(outcome_status(verdict), *statuses.begin());
  }
}

// A script's word and the page's entry exist for each status a run can end with, and only for
// those: no status goes unnamed, none is named that nothing gives.
TEST(Outcomes, EveryStatusHasExactlyOneEntry) {
  std::multiset<int> listed;
  for (const Exit_Status& entry : kExitStatuses) listed.insert(entry.status);
  std::set<int> given;
  for (const Outcome& outcome : kOutcomes) given.insert(outcome.status);
  for (const int status : given) EXPECT_EQ(listed.count(status), 1u) << status;
  for (const int status : listed) EXPECT_EQ(given.count(status), 1u) << status;
}

// The page lists every notice a run can print, five times and never by --check, as
// print_notice prints it.
TEST(Outcomes, EveryNoticeIsAFixedLine) {
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.notice == nullptr) continue;
    int found = 0;
    for (const Fixed_Line& line : kFixedLines) {
      if (std::strcmp(line.text, outcome.notice) != 0) continue;
      ++found;
      EXPECT_EQ(line.times, 5) << line.text;
      EXPECT_FALSE(line.by_check) << line.text;
    }
    EXPECT_EQ(found, 1) << outcome.notice;
  }
}

// The XML reader prints its read error for whichever file it was given: for the run's own
// manifest, that is the fixed line, three times.
TEST(Outcomes, ManifestReadErrorIsTheFixedLine) {
  const Scratch_Folder empty;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(static_cast<bool>(Manifest_Tree("manifest.xml")));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(before), 0);
  EXPECT_EQ(printed, repeated_lines(kManifestReadErrorLine, 3));
  for (const Fixed_Line& line : kFixedLines) {
    if (std::strcmp(line.text, kManifestReadErrorLine) == 0) {
      EXPECT_EQ(line.times, 3);
    }
  }
}

}  // namespace
