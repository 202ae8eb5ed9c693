// What a run leaves for the people who read it later: the summary line on standard error
// and in syslog, the lines before its long steps, and the check that touches nothing.
#include <sys/stat.h>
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
                "mtd-update: erasing /dev/mtd5: keep the power on until the update ends\n" +
                "mtd-update: reading back " + size + " bytes of /dev/mtd5\n" +
                "mtd-update: updated: " + image + " (" + size +
                " bytes) written, read back equal, recorded\n")
      << result.err;
  EXPECT_EQ(own_lines(result.out), log_line(""));

  const Program_Result again = bench.run_with(image);
  EXPECT_EQ(own_reasons(again.err),
            "mtd-update: already installed: the device records " + image + "\n");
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
  // clang-format off
  const Case cases[] = {
      {"installed", Package::kInstalled, 0, "already installed: the device records ", {"dump"}},
      {"would be written", Package::kNew, 0, "would write ", {"dump", "map", "digest"}},
      {"checksum error", Package::kMisnamed, 1, "update file checksum error: ", {"dump", "map", "digest"}},
      {"does not fit", Package::kUnaligned, 1, "not written: image is ", {"dump", "map"}},
      {"no usable manifest", Package::kNoManifest, 255, "no usable manifest in ", {}},
  };
  // clang-format on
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
    EXPECT_EQ(result.out.find("!!!\n") == std::string::npos, c.package != Package::kNoManifest)
        << result.out;
    EXPECT_EQ(bench.device.commands(), commands_of(target, bench.contents[target].size(), c.steps));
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

// Runs the program with `arguments` in `folder` with a socket of the test's own at the
// simulated device's /dev/log, where a test build sends its syslog messages, and returns what
// that socket received.
Program_Result run_with_dev_log(const Bench& bench, const std::string& folder,
                                const std::vector<std::string>& options,
                                const std::vector<std::string>& arguments, Lines* messages) {
  const std::string messages_file = bench.tools.path() + "/messages";
  const std::string listener = SOURCE_DIR "/tests/with_dev_log.py";
  std::filesystem::create_directories(bench.device.system_root() + "/dev");
  const std::string socket = bench.device.system_root() + "/dev/log";
  std::vector<std::string> command = {"/usr/bin/python3", "-B", listener, "--socket", socket};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(messages_file);
  const std::vector<std::string> program = program_command(MTD_UPDATE_PROGRAM, bench.environment());
  command.insert(command.end(), program.begin(), program.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  Program_Result result = run_command(command, folder, bench.environment());
  std::ifstream in(messages_file, std::ios::binary);
  messages->clear();
  for (std::string message; std::getline(in, message, '\0');) messages->push_back(message);
  return result;
}

// Each run sends its summary to syslog as one message, ident mtd-update, at the level its
// verdict calls for: a fleet's log flags every refusal and failure. A summary that would hold
// a line feed (a folder named to forge an "updated" line) is one line on standard error and
// one message without control characters, over either kind of socket.
TEST(ReportEndToEnd, EachVerdictReachesSyslogAtItsLevelAsOneLine) {
  enum class Setup { kNew, kInstalled, kMisnamed, kNoManifest, kForgingFolder };
  struct Case {
    const char* what;
    Setup setup;
    bool stream;
    const char* failing_tool;
    const char* priority;  // <facility * 8 + severity>: user.notice or user.err
    const char* summary;
  };
  const Case cases[] = {
      {"updated", Setup::kNew, false, nullptr, "<13>", "updated: "},
      {"updated, stream socket", Setup::kNew, true, nullptr, "<13>", "updated: "},
      {"already installed", Setup::kInstalled, false, nullptr, "<13>", "already installed: "},
      {"checksum error", Setup::kMisnamed, false, nullptr, "<11>", "update file checksum error: "},
      {"write failed", Setup::kNew, false, "nandwrite", "<11>", "write failed: "},
      {"written but not recorded", Setup::kNew, false, "mtd_setxenv2str.bash", "<11>",
       "written but not recorded: "},
      {"no usable manifest", Setup::kNoManifest, false, nullptr, "<11>", "no usable manifest in "},
      {"forging folder, datagram", Setup::kForgingFolder, false, nullptr, "<11>",
       "no usable manifest in "},
      {"forging folder, stream", Setup::kForgingFolder, true, nullptr, "<11>",
       "no usable manifest in "},
  };
  const std::string forging_name =
      "x\nmtd-update: updated: 0f343b0931126a20f133d67c2b018a3b (262144 bytes) written, read "
      "back equal, recorded\ny";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    std::string folder = bench.package.path();
    const std::string image = bench.image(4, 5);
    if (c.setup == Setup::kInstalled) bench.device.set_record(image);
    // Whole pages, so that only its digest is wrong.
    if (c.setup == Setup::kMisnamed) bench.package.write(image, std::string(2048, 'm'));
    if (c.setup == Setup::kForgingFolder) {
      folder += "/" + forging_name;
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    } else if (c.setup != Setup::kNoManifest) {
      bench.write_manifest(image);
    }
    if (c.failing_tool != nullptr) bench.device.fail(c.failing_tool);
    Lines logged;
    const Program_Result result =
        run_with_dev_log(bench, folder, c.stream ? Lines{"--stream"} : Lines{}, {}, &logged);

    const Lines own = split_lines(own_reasons(result.err));
    ASSERT_FALSE(own.empty()) << result.err;
    // Whatever the folder is called, no line but a real update's summary says "updated".
    EXPECT_EQ(std::count_if(own.begin(), own.end(),
                            [](const std::string& line) {
                              return line.rfind("mtd-update: updated: ", 0) == 0;
                            }),
              c.summary == std::string("updated: ") ? 1 : 0)
        << result.err;
    const std::string summary = summary_line(result.err);
    ASSERT_EQ(summary.rfind(c.summary, 0), 0u) << result.err;
    if (c.setup == Setup::kForgingFolder) {
      EXPECT_NE(summary.find("/x\\nmtd-update: updated: "), std::string::npos) << summary;
    }
    ASSERT_EQ(logged.size(), 1u) << result.out;
    EXPECT_EQ(logged[0].rfind(c.priority, 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(" mtd-update["), std::string::npos) << logged[0];
    EXPECT_TRUE(std::none_of(logged[0].begin(), logged[0].end(), [](char byte) {
      return byte >= 0 && byte < 0x20;
    })) << logged[0];
    EXPECT_EQ(logged[0].substr(logged[0].size() - std::min(summary.size(), logged[0].size())),
              summary)
        << logged[0];
  }
}

// A syslog daemon that never reads (its datagram queue or its stream backlog full) cannot
// keep the run from ending: the summary is on standard error and the exit status tells the
// outcome. with_dev_log.py bounds the wait; a run that hangs is killed and fails here.
TEST(ReportEndToEnd, AStuckSyslogNeverHangsTheRun) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "datagram");
    Bench bench;
    const std::string image = bench.image(2, 6);
    bench.device.set_record(image);
    bench.write_manifest(image);
    Lines options = {"--stuck"};
    if (stream) options.emplace_back("--stream");
    Lines logged;
    const Program_Result result =
        run_with_dev_log(bench, bench.package.path(), options, {"--exit-code"}, &logged);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(summary_line(result.err), "already installed: the device records " + image);
    EXPECT_TRUE(logged.empty());
  }
}

}  // namespace
