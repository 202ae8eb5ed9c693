// The long phases of an update (digest, erase, write, read-back) as a technician's terminal
// and a log show them: how far each has come, never the flash tools' line per eraseblock,
// and the tools' error lines as they were.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

const std::vector<std::string> kPhases = {"digest", "erase", "write", "read-back"};

// The pieces of `text` between line feeds and carriage returns.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> all;
  std::string piece;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      all.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  all.push_back(piece);
  return all;
}

// The percentages `text` shows for `phase`, in order.
std::vector<int> percents(const std::string& text, const std::string& phase) {
  std::vector<int> shown;
  const std::string start = phase + ": ";
  for (const std::string& piece : pieces(text)) {
    if (piece.rfind(start, 0) != 0 || piece.back() != '%') continue;
    shown.push_back(std::stoi(piece.substr(start.size(), piece.size() - start.size() - 1)));
  }
  return shown;
}

// A line one of the flash tools prints for each eraseblock (not nandwrite's "Erasing failed
// write from ...", which comes with libmtd's error).
bool holds_block_line(const std::string& text) {
  const std::vector<std::string> words = {"Writing data to block", " Kibyte @ ", "% complete",
                                          "Skipping bad"};
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& some) { return text.find(some) != std::string::npos; });
}

void expect_rising_to_100(const std::vector<int>& shown) {
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), 100);
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_LT(shown[i - 1], shown[i]);
}

// 256 pages of 2 KiB: 64 eraseblocks of the simulated device's 8 KiB.
constexpr int kPages = 256;

TEST(ProgressEndToEnd, OnATerminalEachPhaseRewritesOneLineUpTo100) {
  Bench bench;
  const std::string image = bench.image(kPages, 3);
  bench.write_manifest(image);
  const Program_Result result =
      run_program_on_terminal(MTD_UPDATE_PROGRAM, bench.package.path(), bench.environment());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(summary_line(result.err).rfind("updated: ", 0), 0U) << result.err;
  EXPECT_FALSE(holds_block_line(result.out)) << result.out;
  EXPECT_FALSE(holds_block_line(result.err)) << result.err;
  for (const std::string& phase : kPhases) {
    SCOPED_TRACE(phase);
    // One line for the phase: each percentage after a carriage return, a newline at 100%.
    std::size_t lines = 0;
    for (const std::string& line : split_lines(result.out)) {
      if (line.find(phase + ": ") == std::string::npos) continue;
      ++lines;
      EXPECT_EQ(line.front(), '\r') << line;
      EXPECT_EQ(line.substr(line.size() - phase.size() - 7), "\r" + phase + ": 100%") << line;
    }
    EXPECT_EQ(lines, 1U) << result.out;
    expect_rising_to_100(percents(result.out, phase));
  }
  // A line per eraseblock once: every one of the write's 64 steps that moves the percentage.
  EXPECT_GE(percents(result.out, "write").size(), 50U) << result.out;
  EXPECT_EQ(own_lines(result.out), log_line("")) << result.out;
}

TEST(ProgressEndToEnd, OffATerminalEachPhaseGetsALineAtEachTenthAtMost) {
  Bench bench;
  const std::string image = bench.image(kPages, 4);
  const Program_Result result = bench.run_with(image);
  EXPECT_EQ(summary_line(result.err).rfind("updated: ", 0), 0U) << result.err;
  EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
  EXPECT_FALSE(holds_block_line(result.out)) << result.out;
  EXPECT_FALSE(holds_block_line(result.err)) << result.err;
  for (const std::string& phase : kPhases) {
    SCOPED_TRACE(phase);
    const std::vector<int> shown = percents(result.out, phase);
    expect_rising_to_100(shown);
    EXPECT_LE(shown.size(), 11U);
    for (const int percent : shown) EXPECT_EQ(percent % 10, 0) << percent;
  }
  // More eraseblocks than tenths: each tenth stands once.
  EXPECT_EQ(percents(result.out, "erase").size(), 11U) << result.out;
  EXPECT_EQ(percents(result.out, "write").size(), 11U) << result.out;
  EXPECT_EQ(own_lines(result.out), log_line("")) << result.out;
}

TEST(ProgressEndToEnd, TheToolsErrorLinesStillShowOnATerminalAndOffIt) {
  struct Case {
    const char* what;
    const char* fault;  // a shell line that breaks the simulated flash
    const char* summary_start;
    std::string tool_line;
    const char* stopped_phase;  // the phase the fault shows in
  };
  const std::vector<Case> cases = {
      {"an eraseblock fails to erase over old data", R"(echo 2 >"$MTD_SIM_DIR/erase-fail")",
       "write failed: ", "libmtd: error!: MEMERASE64 ioctl failed for eraseblock 2 (mtd5)",
       "erase"},
      {"a page fails to program", R"(echo 9 >"$MTD_SIM_DIR/program-fail")",
       "updated: ", "libmtd: error!: MEMWRITE ioctl failed for eraseblock 2 (mtd5)", "write"},
  };
  for (const Case& c : cases) {
    for (const bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (terminal ? ", on a terminal" : ", in a log"));
      Bench bench;
      bench.install(bench.image(12, 1));
      const std::string image = bench.image(16, 2);
      bench.write_manifest(image);
      bench.device.run_script(c.fault);
      const Program_Result result =
          terminal ? run_program_on_terminal(MTD_UPDATE_PROGRAM, bench.package.path(),
                                             bench.environment())
                   : run_program(MTD_UPDATE_PROGRAM, bench.package.path(), bench.environment());
      EXPECT_EQ(summary_line(result.err).rfind(c.summary_start, 0), 0U) << result.err;
      EXPECT_NE(result.err.find(c.tool_line + "\n"), std::string::npos) << result.err;
      EXPECT_FALSE(holds_block_line(result.out)) << result.out;
      EXPECT_FALSE(holds_block_line(result.err)) << result.err;
      EXPECT_FALSE(percents(result.out, c.stopped_phase).empty()) << result.out;
      // Every phase's line ended, whether it reached 100% or not.
      EXPECT_EQ(result.out.back(), '\n') << result.out;
    }
  }
}

}  // namespace
