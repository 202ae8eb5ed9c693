// What a run leaves for the people who read it later: the summary line on standard error
// and in syslog, the lines before its long steps, and the check that touches nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

Program_Result run_with_arguments(const Bench& bench, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_command(command, bench.package.path(), bench.environment());
}

TEST(ReportEndToEnd, AnUpdateSaysWhatItReadsAndEndsWithItsSummary) {
  Bench bench;
  const std::string image = bench.image(6, 1);
  const std::string size = std::to_string(6 * 2048);
  const Program_Result result = bench.run_with(image);
  EXPECT_EQ(own_reasons(result.err),
            "mtd-update: reading " + image + " (" + size + " bytes) for its digest\n" +
                "mtd-update: reading back " + size + " bytes of /dev/mtd5\n" + "mtd-update: updated: " +
                image + " (" + size + " bytes) written, read back equal, recorded\n")
      << result.err;
  EXPECT_EQ(own_lines(result.out), log_line(""));

  const Program_Result again = bench.run_with(image);
  EXPECT_EQ(own_reasons(again.err), "mtd-update: already installed: the device records " + image + "\n");
  EXPECT_EQ(own_lines(again.out), log_line(image) + kAlready);
}

TEST(ReportEndToEnd, CheckGivesTheVerdictAndTouchesNothing) {
  enum class Package { kInstalled, kNew, kMisnamed, kUnaligned, kNoManifest };
  struct Case {
    const char* what;
    Package package;
    int status;
    const char* verdict;  // how the verdict line starts, after "mtd-update: "
    Lines steps;
  };
  const Case cases[] = {
      {"installed", Package::kInstalled, 0, "already installed: the device records ", {"dump"}},
      {"would be written", Package::kNew, 0, "would write ", {"dump", "map", "digest"}},
      {"checksum error", Package::kMisnamed, 1, "update file checksum error: ", {"dump", "map", "digest"}},
      {"does not fit", Package::kUnaligned, 1, "not written: image is ", {"dump", "map"}},
      {"no usable manifest", Package::kNoManifest, 255, "no usable manifest in ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    bench.device.describe("page_size=2048\nblock_size=8192\nblocks=2048\n");
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    std::string target = old_image;
    if (c.package == Package::kNew) target = bench.image(4, 2);
    if (c.package == Package::kMisnamed) {
      target = bench.image(4, 3);
      // Whole pages, so that only its digest is wrong.
      bench.package.write(target, std::string(2048, 'm'));
    }
    if (c.package == Package::kUnaligned) target = bench.image_of(std::string(3000, 'u'));
    if (c.package == Package::kNoManifest) {
      std::filesystem::remove(bench.package.path() + "/manifest.xml");
    } else {
      bench.write_manifest(target);
    }
    const std::string flash_before = bench.flash_of(old_image);

    const Program_Result result = run_with_arguments(bench, {"--check"});
    EXPECT_EQ(result.status, c.status);
    const Lines out = split_lines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind(std::string("mtd-update: ") + c.verdict, 0), 0u) << result.out;
    // No notice: the verdict line is the answer.
    EXPECT_EQ(result.out.find("!!!\n") == std::string::npos,
              c.package != Package::kNoManifest)
        << result.out;
    EXPECT_EQ(bench.device.commands(),
              commands_of(target, bench.contents[target].size(), c.steps));
    EXPECT_EQ(bench.device.record(), old_image);
    EXPECT_EQ(bench.flash_of(old_image), flash_before);
  }
}

// A check touches nothing, so it does not wait for an update that holds the lock.
TEST(ReportEndToEnd, CheckDoesNotWaitForTheLock) {
  Bench bench;
  const std::string image = bench.image(4, 2);
  bench.write_manifest(image);
  bench.device.run_script("true");  // makes the device's system root
  const std::string lock = bench.device.state() + "/root/run/mtd-update.lock";
  const std::string held = bench.tools.path() + "/held";
  const std::string release = bench.tools.path() + "/release";
  std::ofstream(release).put('\n');
  std::thread holder([&] {
    run_command({"flock", lock, "sh", "-c",
                 "touch '" + held + "'; for i in $(seq 600); do [ -e '" + release +
                     "' ] || exit 0; sleep 0.1; done"},
                bench.tools.path(), {});
  });
  for (int i = 0; i < 600 && !std::filesystem::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(held));

  const Program_Result result = run_with_arguments(bench, {"--check"});
  const bool holder_still_there = std::filesystem::exists(release);
  std::filesystem::remove(release);
  holder.join();
  EXPECT_TRUE(holder_still_there) << "the check finished only after the lock was given up";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(split_lines(result.out).back().rfind("mtd-update: would write " + image, 0), 0u);
}

// A datagram socket at /dev/log, in a mount namespace of the test's own, stands in for the
// syslog daemon: each run sends its summary as one message, ident mtd-update.
TEST(ReportEndToEnd, EachRunSendsItsSummaryToSyslog) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  struct Case {
    const char* what;
    bool installed;
    bool manifest;
    const char* priority;  // <facility * 8 + severity>: user.notice or user.err
    const char* summary;
  };
  const Case cases[] = {
      {"updated", false, true, "<13>", "updated: "},
      {"already installed", true, true, "<13>", "already installed: "},
      {"no usable manifest", false, false, "<11>", "no usable manifest in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string image = bench.image(4, 5);
    if (c.installed) bench.install(image);
    if (c.manifest) bench.write_manifest(image);
    const std::string listener = SOURCE_DIR "/tests/with_dev_log.py";
    std::vector<std::string> command = {"unshare", "-m", "/usr/bin/python3", "-B", listener};
    const std::vector<std::string> program =
        program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.insert(command.end(), program.begin(), program.end());
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());

    const std::string summary = summary_line(result.err);
    ASSERT_EQ(summary.rfind(c.summary, 0), 0u) << result.err;
    const Lines out = split_lines(result.out);
    Lines logged;
    std::copy_if(out.begin(), out.end(), std::back_inserter(logged),
                 [](const std::string& line) { return line.rfind('<', 0) == 0; });
    ASSERT_EQ(logged.size(), 1u) << result.out;
    EXPECT_EQ(logged[0].rfind(c.priority, 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(" mtd-update["), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].substr(logged[0].size() - summary.size()), summary) << logged[0];
  }
}

}  // namespace
