// The installed program against the simulated device: what it prints, its exit status, the
// commands the device saw and the state it left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

TEST(UpdateEndToEnd, EachOutcomeReportsOnceAndLeavesTheDeviceAsItSays) {
  enum class Target { kInstalled, kNewImage, kMisnamed };
  enum class Flash { kOldImage, kNewImage, kErased };
  struct Case {
    const char* what;
    Target target;
    const char* failing_tool;
    const std::string& message;
    Lines steps;
    Flash flash;
    Record record;
    // How the summary line on standard error starts.
    const char* summary;
  };
  // clang-format off
  const Case cases[] = {
      {"already installed", Target::kInstalled, nullptr, kAlready, {"dump"}, Flash::kOldImage,
       Record::kOld, "already installed: the device records "},
      {"verification failed", Target::kMisnamed, nullptr, kChecksumError, {"dump", "map", "digest"},
       Flash::kOldImage, Record::kOld, "update file checksum error: the content's digest "},
      {"unset script failed", Target::kNewImage, "mtd_unsetxenv2.bash", kWriteError,
       {"dump", "map", "digest", "unset"}, Flash::kOldImage, Record::kOld,
       "not written: cannot remove the recorded checksum; nothing was erased"},
      {"erase failed", Target::kNewImage, "flash_erase", kWriteError,
       {"dump", "map", "digest", "unset", "erase"}, Flash::kOldImage, Record::kAbsent,
       "write failed: the flash tools failed on "},
      {"write failed", Target::kNewImage, "nandwrite", kWriteError,
       {"dump", "map", "digest", "unset", "erase", "write"}, Flash::kErased, Record::kAbsent,
       "write failed: the flash tools failed on "},
      {"read-back failed", Target::kNewImage, "nanddump", kWriteError,
       {"dump", "map", "digest", "unset", "erase", "write", "readback"}, Flash::kNewImage,
       Record::kAbsent, "write failed: /dev/mtd5 reads back as "},
      {"updated", Target::kNewImage, nullptr, kNone,
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "set", "dump"},
       Flash::kNewImage, Record::kNew, "updated: "},
      {"set script failed", Target::kNewImage, "mtd_setxenv2str.bash", kNone,
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "set"}, Flash::kNewImage,
       Record::kAbsent, "written but not recorded: "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    const std::string new_image = bench.image(4, 2);
    std::string target = c.target == Target::kInstalled ? old_image : new_image;
    if (c.target == Target::kMisnamed) {
      target = "misnamed/" + new_image;
      // Whole pages, so that only its digest is wrong.
      bench.package.write(target, std::string(2048, 'm'));
    }
    if (c.failing_tool != nullptr) bench.device.fail(c.failing_tool);

    const Program_Result result = bench.run_with(target);
    bench.device.clear_faults();

    EXPECT_EQ(result.status, 0);
    // Every outcome ends with one summary line on standard error, the last of the program's.
    EXPECT_EQ(summary_line(result.err).rfind(c.summary, 0), 0u) << result.err;
    EXPECT_EQ(own_lines(result.out), log_line(old_image) + c.message);
    // In a log file too, the log line comes first and the notice after all the tools said.
    const Lines out = split_lines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front() + "\n", log_line(old_image));
    const std::size_t tail = split_lines(c.message).size();
    std::string last_lines;
    for (std::size_t i = out.size() - tail; i < out.size(); ++i) last_lines += out[i] + "\n";
    EXPECT_EQ(last_lines, c.message);

    EXPECT_EQ(bench.device.commands(), commands_of(target, 4 * 2048UL, c.steps));

    switch (c.flash) {
      case Flash::kOldImage: EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]); break;
      case Flash::kNewImage: EXPECT_EQ(bench.flash_of(new_image), bench.contents[new_image]); break;
      case Flash::kErased:
        EXPECT_EQ(bench.flash_of(old_image), std::string(bench.contents[old_image].size(), '\xff'));
        break;
    }
    bench.expect_record(c.record, old_image, new_image);
  }
}

// --exit-code runs the update as without it; only the exit status tells the outcome, for a
// handler that decides by it whether to reboot. With --check it tells the verdict.
TEST(UpdateEndToEnd, ExitCodeTellsTheOutcome) {
  enum class Target { kInstalled, kNewImage, kMisnamed, kNoManifest };
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* failing_tool;
    Target target;
    int status;
    // How the summary starts: the last line on standard error, or of --check's output.
    const char* summary;
    Lines steps;
    Record record;
  };
  const std::vector<std::string> exit_code = {"--exit-code"};
  // clang-format off
  const Case cases[] = {
      {"updated", exit_code, nullptr, Target::kNewImage, 0, "updated: ",
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "set", "dump"},
       Record::kNew},
      {"checksum error", exit_code, nullptr, Target::kMisnamed, 1,
       "update file checksum error: ", {"dump", "map", "digest"}, Record::kOld},
      {"record not removed", exit_code, "mtd_unsetxenv2.bash", Target::kNewImage, 1,
       "not written: cannot remove", {"dump", "map", "digest", "unset"}, Record::kOld},
      {"already installed", exit_code, nullptr, Target::kInstalled, 3, "already installed: ",
       {"dump"}, Record::kOld},
      {"erase failed", exit_code, "flash_erase", Target::kNewImage, 4, "write failed: ",
       {"dump", "map", "digest", "unset", "erase"}, Record::kAbsent},
      {"not recorded", exit_code, "mtd_setxenv2str.bash", Target::kNewImage, 5,
       "written but not recorded: ",
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "set"}, Record::kAbsent},
      {"no usable manifest", exit_code, nullptr, Target::kNoManifest, 255,
       "no usable manifest in ", {}, Record::kOld},
      {"given twice", {"--exit-code", "--exit-code"}, nullptr, Target::kNewImage, 2, nullptr, {},
       Record::kOld},
      {"check: would write", {"--check", "--exit-code"}, nullptr, Target::kNewImage, 0,
       "would write ", {"dump", "map", "digest"}, Record::kOld},
      {"check: refused", {"--exit-code", "--check"}, nullptr, Target::kMisnamed, 1,
       "update file checksum error: ", {"dump", "map", "digest"}, Record::kOld},
      {"check: installed", {"--exit-code", "--check"}, nullptr, Target::kInstalled, 3,
       "already installed: ", {"dump"}, Record::kOld},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    // Only the record matters here: the table above follows the flash through each outcome.
    const std::string old_image = bench.image(6, 1);
    bench.device.set_record(old_image);
    const std::string new_image = bench.image(4, 2);
    std::string target = c.target == Target::kInstalled ? old_image : new_image;
    if (c.target == Target::kMisnamed) {
      target = "misnamed/" + new_image;
      // Whole pages, so that only its digest is wrong.
      bench.package.write(target, std::string(2048, 'm'));
    }
    if (c.target != Target::kNoManifest) bench.write_manifest(target);
    if (c.failing_tool != nullptr) bench.device.fail(c.failing_tool);

    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());
    bench.device.clear_faults();

    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    if (c.summary != nullptr) {
      const bool check =
          std::find(c.arguments.begin(), c.arguments.end(), "--check") != c.arguments.end();
      const std::string summary =
          check ? split_lines(result.out).back().substr(std::string("mtd-update: ").size())
                : summary_line(result.err);
      EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << result.out << result.err;
    }
    EXPECT_EQ(bench.device.commands(), commands_of(target, 4 * 2048UL, c.steps));
    bench.expect_record(c.record, old_image, new_image);
  }
}

// The record counts only when the device's own dump gives it back: a set script that
// succeeds on a store the dump does not read, or a dump that prints the value joined to its
// name as fw_printenv does, would leave a device that writes the image again on every run.
TEST(UpdateEndToEnd, ARecordThatDoesNotReadBackIsNotCalledRecorded) {
  struct Case {
    const char* what;
    const char* tool;
    const char* script;
    // What the dump gives back after the set, for the image written.
    std::string (*found)(const std::string& image);
    Lines steps;
    Record record;
  };
  // clang-format off
  const Case cases[] = {
      {"set script keeps nothing", "mtd_setxenv2str.bash", "#!/bin/sh\nexit 0\n",
       [](const std::string&) { return std::string("no checksum"); },
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "dump"}, Record::kAbsent},
      {"dump prints NAME=VALUE", "mtd_dumpxenv2.bash",
       "#!/bin/sh\n"
       "dump=$(PATH=${PATH#*:} command -v mtd_dumpxenv2.bash)\n"
       "\"$dump\" \"$@\" | sed 's/ /=/'\n",
       [](const std::string& image) { return "checksum checksum=" + image; },
       {"dump", "map", "digest", "unset", "erase", "write", "readback", "set", "dump"},
       Record::kNew},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    const std::string new_image = bench.image(4, 2);
    bench.write_manifest(new_image);
    bench.add_tool(c.tool, c.script);

    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.emplace_back("--exit-code");
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());

    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_EQ(summary_line(result.err),
              "written but the record does not read back: " + new_image +
                  " (8192 bytes) read back equal, but the device's environment gives back " +
                  c.found(new_image) + "; check /etc/fw_env.config");
    EXPECT_EQ(result.err.find("recorded"), std::string::npos) << result.err;
    // No notice: the flash holds the image, as after a set script that fails.
    EXPECT_EQ(result.out.find("!!!"), std::string::npos) << result.out;
    EXPECT_EQ(bench.device.commands(), commands_of(new_image, 4 * 2048UL, c.steps));
    EXPECT_EQ(bench.flash_of(new_image), bench.contents[new_image]);
    bench.expect_record(c.record, old_image, new_image);
  }
}

// A dump that fails counts as nothing recorded, and the run says so on standard error and
// in its summary, the check in its verdict. The sim's dump then fails every time, so the new
// record does not read back either; once the dump reads again, it finds that record.
TEST(UpdateEndToEnd, ADumpThatFailsIsSaidAndCountsAsNothingRecorded) {
  Bench bench;
  const std::string old_image = bench.image(6, 1);
  bench.install(old_image);
  const std::string new_image = bench.image(4, 2);
  bench.write_manifest(new_image);
  bench.device.fail("mtd_dumpxenv2.bash", 2);
  const std::string unread =
      "the device's environment could not be read (mtd_dumpxenv2.bash exited 2): treated as "
      "nothing recorded; check /etc/fw_env.config";
  const auto run = [&bench](const std::vector<std::string>& arguments) {
    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, bench.package.path(), bench.environment());
  };

  const Program_Result check = run({"--check", "--exit-code"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, log_line("") + "mtd-update: would write " + new_image +
                           " (8192 bytes) to /dev/mtd5; " + unread + "\n");
  EXPECT_EQ(split_lines(own_reasons(check.err)).front(), "mtd-update: " + unread);
  EXPECT_EQ(bench.device.commands(), commands_of(new_image, 4 * 2048UL, {"dump", "map", "digest"}));
  EXPECT_EQ(bench.device.record(), old_image);
  bench.device.forget_commands();

  const Program_Result update = run({"--exit-code"});
  EXPECT_EQ(update.status, 5) << update.err;
  EXPECT_EQ(own_lines(update.out), log_line(""));
  EXPECT_EQ(split_lines(own_reasons(update.err)).front(), "mtd-update: " + unread);
  EXPECT_EQ(summary_line(update.err),
            "written but the record does not read back: " + new_image +
                " (8192 bytes) read back equal, but the device's environment gives back nothing: "
                "mtd_dumpxenv2.bash exited 2; check /etc/fw_env.config; " +
                unread);
  EXPECT_EQ(bench.device.commands(), commands_of(new_image, 4 * 2048UL,
                                                 {"dump", "map", "digest", "unset", "erase",
                                                  "write", "readback", "set", "dump"}));
  EXPECT_EQ(bench.flash_of(new_image), bench.contents[new_image]);
  EXPECT_EQ(bench.device.record(), new_image);

  bench.device.clear_faults();
  const Program_Result again = run({"--exit-code"});
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(summary_line(again.err), "already installed: the device records " + new_image);
}

TEST(UpdateEndToEnd, SecondRunFindsTheImageInstalled) {
  Bench bench;
  const std::string image = bench.image(3, 5);
  const Program_Result first = bench.run_with(image);
  EXPECT_EQ(own_lines(first.out), log_line(""));
  EXPECT_EQ(first.status, 0);
  bench.device.forget_commands();

  const Program_Result second = bench.run_with(image);
  EXPECT_EQ(second.out, log_line(image) + kAlready);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(bench.device.commands(), Lines{"mtd_dumpxenv2.bash"});
}

TEST(UpdateEndToEnd, UnnoticedSetFailureMakesTheNextRunWriteAgain) {
  Bench bench;
  const std::string image = bench.image(2, 9);
  bench.device.fail("mtd_setxenv2str.bash");
  EXPECT_EQ(own_lines(bench.run_with(image).out), log_line(""));
  bench.device.clear_faults();
  bench.device.forget_commands();

  EXPECT_EQ(own_lines(bench.run_with(image).out), log_line(""));
  EXPECT_TRUE(ran(bench.device.commands(), "nandwrite"));
  EXPECT_EQ(bench.device.record(), image);
}

// Going back to the last good package after a failed update must write it again: the
// partition no longer holds it.
TEST(UpdateEndToEnd, RollbackAfterAFailedOrCutWriteWritesTheOldImageAgain) {
  for (const bool power_cut : {false, true}) {
    SCOPED_TRACE(power_cut ? "power cut" : "failed write");
    Bench bench;
    const std::string good = bench.image(8, 3);
    bench.install(good);
    const std::string next = bench.image(8, 4);

    if (power_cut) {
      bench.device.cut_power_after(3L * 2048);
    } else {
      bench.device.fail("nandwrite");
    }
    const Program_Result failed = bench.run_with(next);
    if (power_cut) {
      EXPECT_EQ(failed.status, 128 + 9) << "the power cut ends the program too";
      EXPECT_EQ(own_lines(failed.out), log_line(good));
    } else {
      EXPECT_EQ(own_lines(failed.out), log_line(good) + kWriteError);
    }
    EXPECT_FALSE(bench.device.has_record());
    EXPECT_NE(bench.flash_of(good), bench.contents[good]);
    bench.device.clear_faults();

    const Program_Result rollback = bench.run_with(good);
    EXPECT_EQ(rollback.status, 0);
    EXPECT_EQ(own_lines(rollback.out), log_line(""));
    EXPECT_EQ(bench.flash_of(good), bench.contents[good]);
    EXPECT_EQ(bench.device.record(), good);
  }
}

// Only the variable checksum is the record, and its removal before the erase reaches every
// copy of the store: after a failed update, nothing else in the environment may make the
// image the device held before count as installed over the erased flash.
TEST(UpdateEndToEnd, NothingButTheRecordNamesTheInstalledImage) {
  struct Case {
    const char* what;
    // Bash, run after the failed update; $IMAGE is the image installed before it.
    const char* after_failure;
  };
  const std::vector<Case> cases = {
      {"an integrator's checksum_prev", R"(mtd_setxenv2str.bash checksum_prev "$IMAGE")"},
      {"a line checksum= inside another value",
       R"(mtd_setxenv2str.bash zscript "echo x"$'\n'"checksum=$IMAGE")"},
      {"a line checksum= inside the record's own value",
       R"(mtd_setxenv2str.bash checksum "x"$'\n'"checksum=$IMAGE")"},
      // A byte of the newer copy flipped, as an ECC error leaves it: libubootenv reads the
      // older one, written before the removal.
      {"the newer copy of the store lost",
       R"sh(cd "$MTD_SIM_DIR"
          newer=$(for c in env.0 env.1; do echo "$(od -An -tu1 -j4 -N1 "$c") $c"; done |
                  sort -n | tail -n 1 | awk '{ print $2 }')
          byte=$(od -An -tu1 -j8 -N1 "$newer")
          printf '%b' "\\0$(printf %03o $((byte ^ 1)))" |
            dd of="$newer" bs=1 seek=8 conv=notrunc status=none)sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string good = bench.image(8, 3);
    bench.install(good);
    // Another write, so that both copies of the store hold the record.
    bench.device.run_script("mtd_setxenv2str.bash bootcount 1");
    bench.device.fail("nandwrite");
    EXPECT_EQ(own_lines(bench.run_with(bench.image(8, 4)).out), log_line(good) + kWriteError);
    bench.device.clear_faults();
    bench.device.run_script("IMAGE=" + good + " && " + c.after_failure);

    const Program_Result rollback = bench.run_with(good);
    EXPECT_EQ(rollback.status, 0);
    EXPECT_EQ(own_lines(rollback.out), log_line(""));
    EXPECT_EQ(bench.flash_of(good), bench.contents[good]);
    EXPECT_EQ(bench.device.record(), good);
  }
}

TEST(UpdateEndToEnd, ShellMetacharactersNeverRunAnything) {
  // clang-format off
  const std::string texts[] = {
      "x;touch CANARY",     "$(touch CANARY)",   "`touch CANARY`", "x|touch CANARY",
      "x&amp;touch CANARY", "x&amp;&amp;touch CANARY", "&gt;CANARY",     "x\ntouch CANARY",
      "'; touch CANARY; '", "\"; touch CANARY; \"",
  };
  // clang-format on
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Bench bench;
    const Program_Result result = bench.run_with(text);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, log_line("") + kChecksumError);
    EXPECT_FALSE(file_exists(bench.package.path() + "/CANARY"));
    EXPECT_FALSE(ran(bench.device.commands(), "flash_erase"));
  }
}

TEST(UpdateEndToEnd, ImageInAFolderWithShellCharactersUpdatesAndIsRecognised) {
  Bench bench;
  const std::string image = bench.image(5, 11, "it's\"$HOME&;x");
  const std::string text = "it&apos;s&quot;$HOME&amp;;x/" + image.substr(image.find('/') + 1);
  const Program_Result first = bench.run_with(text);
  EXPECT_EQ(first.out.substr(0, log_line("").size()), log_line(""));
  EXPECT_EQ(own_lines(first.out), log_line(""));
  EXPECT_EQ(bench.flash_of(image), bench.contents[image]);
  EXPECT_EQ(bench.device.record(), image);

  const Program_Result second = bench.run_with(text);
  EXPECT_EQ(second.out, log_line(image) + kAlready);
}

TEST(UpdateEndToEnd, PathsThatCannotVerifyNeverReachTheErase) {
  Bench bench;
  const std::string image = bench.image(2, 13, "dir");
  const std::string texts[] = {
      " " + image, image + " ", "\n  " + image + "\n", "\t" + image, "dir/", "/", "   "};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    bench.device.forget_commands();
    const Program_Result result = bench.run_with(text);
    EXPECT_EQ(result.out, log_line("") + kChecksumError);
    EXPECT_EQ(bench.device.commands(), Lines{"mtd_dumpxenv2.bash"});
  }
}

// Standard output keeps its fixed lines; standard error says which checksum error it was,
// in one line printed before them. Only a file that can verify is read.
TEST(UpdateEndToEnd, EveryChecksumErrorSaysWhichOnStandardError) {
  Bench bench;
  const std::string digest = bench.image(2, 33);
  const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";
  bench.package.write("misnamed/" + digest, std::string(2048, 'm'));
  bench.package.write("empty/" + empty_digest, "");
  bench.package.write("image.bin", bench.contents[digest]);
  ASSERT_EQ(mkdir((bench.package.path() + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bench.package.path() + "/folder/" + digest).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bench.package.path() + "/fifo").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((bench.package.path() + "/fifo/" + digest).c_str(), 0644), 0);

  struct Case {
    std::string text;
    std::string reason;
    Lines steps;
  };
  std::vector<Case> cases = {
      {"missing/" + digest, "no such file: missing/" + digest, {"dump"}},
      {"folder/" + digest, "not a regular file: folder/" + digest, {"dump"}},
      {"fifo/" + digest, "not a regular file: fifo/" + digest, {"dump"}},
      {"empty/" + empty_digest, "not stored data: empty/" + empty_digest + " is empty", {"dump"}},
      {"image.bin", "the name is not an MD5 digest: image.bin", {"dump"}},
      {"misnamed/" + digest,
       "the content's digest 08ae8a3ca971a7d28eb98632fdd28703 differs from the name " + digest +
           "; nothing was written; get the package again and check it with mtd-update-pack "
           "--check",
       {"dump", "map", "digest"}},
      {digest + " ", "the path holds white space", {"dump"}},
      {"-" + digest, "the path begins with \"-\"", {"dump"}},
  };
  // A file of the kernel's own that claims a page of size, where the machine has it.
  const char* kernel_file = "/sys/kernel/uevent_seqnum";
  if (access(kernel_file, R_OK) == 0) {
    ASSERT_EQ(mkdir((bench.package.path() + "/sys").c_str(), 0755), 0);
    ASSERT_EQ(symlink(kernel_file, (bench.package.path() + "/sys/" + digest).c_str()), 0);
    cases.push_back({"sys/" + digest, "not stored data: sys/" + digest + " is on sysfs", {"dump"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bench.device.forget_commands();
    const Program_Result result = bench.run_with(c.text);
    // An image read for its digest shows how far the reading came: all of it, in one piece.
    const std::string digested =
        std::find(c.steps.begin(), c.steps.end(), "digest") != c.steps.end()
            ? "digest: 0%\ndigest: 90%\ndigest: 100%\n"
            : "";
    std::string expected = log_line("");
    expected += digested;
    expected += kChecksumError;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(summary_line(result.err), "update file checksum error: " + c.reason);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(bench.device.commands(), commands_of(c.text, 0, c.steps));
    EXPECT_FALSE(bench.device.has_record());
  }
}

TEST(UpdateEndToEnd, HelpAndVersionAnswerWithoutTouchingAnything) {
  Bench bench;
  const std::string image = bench.image(2, 31);
  bench.write_manifest(image);
  for (const char* query : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(query);
    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.emplace_back(query);
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    if (std::string(query) == "--version") {
      // The build's partition and erase count, as it was configured.
      EXPECT_EQ(result.out, "mtd-update " MTD_UPDATE_VERSION
                            "\npartition /dev/" MTD_UPDATE_PARTITION ", erases " +
                                std::to_string(MTD_UPDATE_ERASE_BLOCKS) + " eraseblocks\n");
    } else {
      EXPECT_EQ(result.out.rfind("Usage: mtd-update [--check] [--exit-code]\n", 0), 0u)
          << result.out;
      // Short, but every option on a line of its own, and the way to the full reference.
      for (const char* option : {"--check", "--exit-code", "--help", "--version"}) {
        EXPECT_NE(result.out.find(std::string("\n  ") + option), std::string::npos) << option;
      }
      EXPECT_NE(result.out.find("mtd-update(8)"), std::string::npos) << result.out;
    }
    EXPECT_TRUE(bench.device.commands().empty());
  }
}

// No argument starts a flash: every word but the options, standing alone or --check with
// --exit-code, is refused before anything runs, and named. A word without a leading "-" is
// refused too: a typed "check", a dash pasted from a typeset page, a folder given as if it
// named the package would otherwise flash the current folder's package.
TEST(UpdateEndToEnd, EveryOtherArgumentIsRefusedAndNamed) {
  Bench bench;
  const std::string image = bench.image(2, 32);
  bench.write_manifest(image);
  struct Case {
    std::vector<std::string> arguments;
    // The first word refused, as the refusal shows it.
    std::string named;
  };
  const Case cases[] = {
      {{"check"}, "check"},
      {{"\u2010\u2010check"}, "\u2010\u2010check"},
      {{"\u2014check"}, "\u2014check"},
      {{" --check"}, " --check"},
      {{""}, ""},
      {{"/media/usb/other-package"}, "/media/usb/other-package"},
      {{"extra", "words"}, "extra"},
      {{"x\nmtd-update: updated"}, "x\\nmtd-update: updated"},
      {{"--dry-run"}, "--dry-run"},
      {{"-v"}, "-v"},
      {{"-V"}, "-V"},
      {{"--hlep"}, "--hlep"},
      {{"-"}, "-"},
      {{"--"}, "--"},
      {{"--help", "x"}, "--help"},
      {{"x", "--help"}, "x"},
      {{"--version", "extra"}, "--version"},
      {{"--check", "--check"}, "--check"},
      {{"--help", "--check"}, "--help"},
      {{"--check", "--help"}, "--help"},
      {{"--exit-code", "--version"}, "--version"},
      {{"--check", "--exit-code", "now"}, "now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mtd-update: '" + c.named +
                              "' is not an option, or not alone; nothing was done\n"
                              "Try 'mtd-update --help'.\n");
    EXPECT_TRUE(bench.device.commands().empty());
    EXPECT_FALSE(bench.device.has_record());
  }
}

}  // namespace
