#include "update/outcomes.h"

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "package/manifest_tree.h"
#include "update/run_manifest.h"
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

// The run's manifest reader prints the fixed line three times for a manifest that gives no
// document, and nothing for one that was read but names no image: each is refused in its
// own words.
TEST(Outcomes, ManifestReadErrorIsTheFixedLine) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no manifest.xml at all
    const char* problem;
    int read_errors;
  };
  const Case cases[] = {
      {"missing", nullptr, "manifest.xml is missing", 3},
      {"malformed", "<manifest><checksum>abc</checksum>", "manifest.xml is not well-formed XML", 3},
      {"no checksum text", "<manifest/>", "manifest.xml has no checksum text", 0},
      {"usable", "<manifest><checksum>abc</checksum></manifest>", "", 0},
  };
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
  for (const Case& c : cases) {
    const Scratch_Folder package;
    if (c.content != nullptr) package.write("manifest.xml", c.content);
    ASSERT_EQ(chdir(package.path().c_str()), 0);
    testing::internal::CaptureStdout();
    Manifest_Tree manifest;
    const Problem unusable = read_run_manifest(&manifest);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(chdir(before), 0);
    EXPECT_EQ(unusable.sentence(), c.problem) << c.what;
    EXPECT_EQ(static_cast<bool>(manifest), !unusable) << c.what;
    EXPECT_EQ(printed, repeated_lines(kManifestReadErrorLine, c.read_errors)) << c.what;
  }
  for (const Fixed_Line& line : kFixedLines) {
    if (std::strcmp(line.text, kManifestReadErrorLine) == 0) {
      EXPECT_EQ(line.times, 3);
    }
  }
}

}  // namespace
