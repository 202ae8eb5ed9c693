#include "device/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Everything a phase prints while its done count walks `steps`, then its end.
std::string shown(Progress progress, const std::vector<std::uint64_t>& steps, bool finished) {
  std::string text;
  for (const std::uint64_t done : steps) text += progress.advance(done);
  return text + (finished ? progress.finish() : progress.stop());
}

std::vector<std::uint64_t> each_unit(std::uint64_t total) {
  std::vector<std::uint64_t> steps;
  for (std::uint64_t done = 0; done <= total; ++done) steps.push_back(done);
  return steps;
}

std::string tenths(const std::string& phase) {
  std::string text;
  for (int tenth = 0; tenth <= 100; tenth += 10)
    text += phase + ": " + std::to_string(tenth) + "%\n";
  return text;
}

TEST(Progress, OffATerminalEachTenthStandsOnceOnALineOfItsOwn) {
  struct Case {
    const char* phase;
    std::uint64_t total;
  };
  // clang-format off
  const Case cases[] = {
      {"write", 64},         // fewer units than percents: tenths reached by jumps
      {"erase", 1784},       // the eraseblocks of an update
      {"digest", 1000},      // a unit per permille: each tenth crossed exactly
      {"read-back", 10},     // a unit per tenth
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + std::string(" of ") + std::to_string(c.total));
    EXPECT_EQ(shown(Progress(c.phase, c.total, false), each_unit(c.total), true), tenths(c.phase));
  }
}

TEST(Progress, OffATerminalJumpsShowOnlyTheTenthReachedAndNeverGoBack) {
  Progress progress("write", 1000, false);
  EXPECT_EQ(progress.advance(0), "write: 0%\n");
  EXPECT_EQ(progress.advance(99), "");
  EXPECT_EQ(progress.advance(350), "write: 30%\n");
  EXPECT_EQ(progress.advance(200), "");
  EXPECT_EQ(progress.advance(999), "write: 90%\n");
  // A count past the total (a tool's last line, blocks skipped past the image) is not the end.
  EXPECT_EQ(progress.advance(5000), "");
  EXPECT_EQ(progress.finish(), "write: 100%\n");
  EXPECT_EQ(progress.stop(), "");
  // Seven units: the tenths between two steps are never shown.
  EXPECT_EQ(shown(Progress("read-back", 7, false), each_unit(7), true),
            "read-back: 0%\nread-back: 10%\nread-back: 20%\nread-back: 40%\nread-back: 50%\n"
            "read-back: 70%\nread-back: 80%\nread-back: 90%\nread-back: 100%\n");
  EXPECT_EQ(progress.before_message() + progress.after_message(), "");
}

TEST(Progress, OnATerminalOneLineIsRewrittenForEachNewPercentAndEndedOnce) {
  Progress progress("erase", 200, true);
  EXPECT_EQ(progress.advance(0), "\rerase: 0%");
  EXPECT_EQ(progress.advance(1), "");
  EXPECT_EQ(progress.advance(2), "\rerase: 1%");
  EXPECT_EQ(progress.advance(90), "\rerase: 45%");
  EXPECT_EQ(progress.advance(200), "\rerase: 99%");
  EXPECT_EQ(progress.finish(), "\rerase: 100%\n");
  const std::string all = shown(Progress("write", 64, true), each_unit(64), true);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
  EXPECT_EQ(all.substr(all.size() - 13), "\rwrite: 100%\n");
}

TEST(Progress, OnATerminalAToolsMessageGetsALineOfItsOwnAndThePhaseGoesOn) {
  Progress progress("write", 100, true);
  EXPECT_EQ(progress.before_message(), "");  // nothing shown yet: no line to end
  EXPECT_EQ(progress.advance(30), "\rwrite: 30%");
  EXPECT_EQ(progress.before_message(), "\n");
  EXPECT_EQ(progress.after_message(), "\rwrite: 30%");
  EXPECT_EQ(progress.advance(31), "\rwrite: 31%");
}

TEST(Progress, APhaseThatFailsEndsItsLineWhereItStands) {
  EXPECT_EQ(shown(Progress("write", 100, true), {0, 40}, false), "\rwrite: 0%\rwrite: 40%\n");
  EXPECT_EQ(shown(Progress("write", 100, false), {0, 40}, false), "write: 0%\nwrite: 40%\n");
  EXPECT_EQ(shown(Progress("write", 100, true), {}, false), "");
}

TEST(Progress, AnEmptyPhaseIsWholeAtItsEnd) {
  EXPECT_EQ(shown(Progress("digest", 0, false), {0, 0}, true), "digest: 0%\ndigest: 100%\n");
  EXPECT_EQ(shown(Progress("digest", 0, true), {0}, true), "\rdigest: 0%\rdigest: 100%\n");
}

TEST(Progress, PrintsTheTextOnItsStreamAndNothingWithoutOne) {
  char buffer[64] = {};
  FILE* stream = fmemopen(buffer, sizeof buffer, "w");
  ASSERT_NE(stream, nullptr);
  print_progress({stream, false}, "write: 10%\n");
  EXPECT_STREQ(buffer, "write: 10%\n");  // flushed already
  fclose(stream);
  print_progress({}, "write: 10%\n");  // no console: nothing to crash on
}

}  // namespace
