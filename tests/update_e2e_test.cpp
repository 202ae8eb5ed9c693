// The installed program against the simulated device: what it prints, its exit status, the
// commands the device saw and the state it left.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/sim_device.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kAlready = repeated_lines("firmware had already update!!!", 5);
const std::string kChecksumError = repeated_lines("update file checksum error!!!", 5);
const std::string kWriteError = repeated_lines("write new firware error!!!", 5);
const std::string kNone;

std::string log_line(const std::string& recorded) {
  return "get_mtd_firmware_checksum(" + recorded + ")\n";
}

Lines split_lines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_programs_own(const std::string& line) {
  return line.rfind("get_mtd_firmware_checksum(", 0) == 0 ||
         (line.size() >= 3 && line.compare(line.size() - 3, 3, "!!!") == 0);
}

// The program's own lines, without what the device's tools printed among them.
std::string own_lines(const std::string& out) {
  std::string own;
  for (const std::string& line : split_lines(out)) {
    if (is_programs_own(line)) own += line + "\n";
  }
  return own;
}

bool ran(const Lines& commands, const std::string& tool) {
  return std::any_of(commands.begin(), commands.end(), [&tool](const std::string& command) {
    return command.rfind(tool + " ", 0) == 0 || command == tool;
  });
}

// The command lines the device sees for the steps of one update of `checksum`.
std::map<std::string, std::string> step_commands(const std::string& checksum) {
  return {{"dump", "mtd_dumpxenv2.bash"},
          {"digest", "md5sum " + checksum},
          {"unset", "mtd_unsetxenv2.bash checksum"},
          {"erase", "flash_erase /dev/mtd5 0 1784"},
          {"write", "nandwrite -s 0 /dev/mtd5 " + checksum},
          {"set", "mtd_setxenv2str.bash checksum " + checksum}};
}

// A package folder beside a simulated device.
class Bench {
 public:
  Program_Result run_with(const std::string& checksum) const {
    package.write("manifest.xml", "<?xml version=\"1.0\"?>\n<manifest>\n  <checksum>" +
                                      checksum + "</checksum>\n</manifest>\n");
    return run_program(MTD_UPDATE_PROGRAM, package.path(), device.environment());
  }

  // An image named by its digest in the package; returns its path in the package.
  std::string image(int pages, unsigned seed, const std::string& subfolder = "") {
    std::string name = device.write_image(package, make_image(pages, seed), subfolder);
    contents[name] = make_image(pages, seed);
    return name;
  }

  // Runs a successful update of `name` and forgets what the device saw of it.
  void install(const std::string& name) {
    const Program_Result result = run_with(name);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(device.record(), name) << result.out << result.err;
    ASSERT_EQ(flash_of(name), contents[name]);
    device.forget_commands();
  }

  std::string flash_of(const std::string& name) { return device.read_flash(contents[name].size()); }

  Sim_Device device;
  Scratch_Folder package;
  std::map<std::string, std::string> contents;
};

TEST(UpdateEndToEnd, EachOutcomeReportsOnceAndLeavesTheDeviceAsItSays) {
  enum class Target { kInstalled, kNewImage, kMisnamed };
  enum class Flash { kOldImage, kNewImage, kErased };
  enum class Record { kOld, kNew, kAbsent };
  struct Case {
    const char* what;
    Target target;
    const char* failing_tool;
    const std::string& message;
    Lines steps;
    Flash flash;
    Record record;
  };
  const Case cases[] = {
      {"already installed", Target::kInstalled, nullptr, kAlready, {"dump"}, Flash::kOldImage,
       Record::kOld},
      {"verification failed", Target::kMisnamed, nullptr, kChecksumError, {"dump", "digest"},
       Flash::kOldImage, Record::kOld},
      {"erase failed", Target::kNewImage, "flash_erase", kWriteError,
       {"dump", "digest", "unset", "erase"}, Flash::kOldImage, Record::kAbsent},
      {"write failed", Target::kNewImage, "nandwrite", kWriteError,
       {"dump", "digest", "unset", "erase", "write"}, Flash::kErased, Record::kAbsent},
      {"updated", Target::kNewImage, nullptr, kNone,
       {"dump", "digest", "unset", "erase", "write", "set"}, Flash::kNewImage, Record::kNew},
      {"set script failed", Target::kNewImage, "mtd_setxenv2str.bash", kNone,
       {"dump", "digest", "unset", "erase", "write", "set"}, Flash::kNewImage, Record::kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    const std::string new_image = bench.image(4, 2);
    std::string target = c.target == Target::kInstalled ? old_image : new_image;
    if (c.target == Target::kMisnamed) {
      target = "misnamed/" + new_image;
      bench.package.write(target, "not the content its name claims");
    }
    if (c.failing_tool != nullptr) bench.device.fail(c.failing_tool);

    const Program_Result result = bench.run_with(target);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(own_lines(result.out), log_line(old_image) + c.message);
    // In a log file too, the log line comes first and the notice after all the tools said.
    const Lines out = split_lines(result.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front() + "\n", log_line(old_image));
    const std::size_t tail = split_lines(c.message).size();
    std::string last_lines;
    for (std::size_t i = out.size() - tail; i < out.size(); ++i) last_lines += out[i] + "\n";
    EXPECT_EQ(last_lines, c.message);

    Lines expected_commands;
    std::map<std::string, std::string> commands = step_commands(target);
    std::transform(c.steps.begin(), c.steps.end(), std::back_inserter(expected_commands),
                   [&commands](const std::string& step) { return commands[step]; });
    EXPECT_EQ(bench.device.commands(), expected_commands);

    switch (c.flash) {
      case Flash::kOldImage:
        EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]);
        break;
      case Flash::kNewImage:
        EXPECT_EQ(bench.flash_of(new_image), bench.contents[new_image]);
        break;
      case Flash::kErased:
        EXPECT_EQ(bench.flash_of(old_image), std::string(bench.contents[old_image].size(), '\xff'));
        break;
    }
    switch (c.record) {
      case Record::kOld:
        EXPECT_EQ(bench.device.record(), old_image);
        break;
      case Record::kNew:
        EXPECT_EQ(bench.device.record(), new_image);
        break;
      case Record::kAbsent:
        EXPECT_FALSE(bench.device.has_record());
        break;
    }
  }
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

TEST(UpdateEndToEnd, ShellMetacharactersNeverRunAnything) {
  const std::string texts[] = {
      "x;touch CANARY",     "$(touch CANARY)",   "`touch CANARY`", "x|touch CANARY",
      "x&amp;touch CANARY", "x&amp;&amp;touch CANARY", "&gt;CANARY",     "x\ntouch CANARY",
      "'; touch CANARY; '", "\"; touch CANARY; \"",
  };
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
  const std::string texts[] = {" " + image, image + " ", "\n  " + image + "\n", "\t" + image,
                               "dir/",      "/",         "   "};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    bench.device.forget_commands();
    const Program_Result result = bench.run_with(text);
    EXPECT_EQ(result.out, log_line("") + kChecksumError);
    EXPECT_EQ(bench.device.commands(), Lines{"mtd_dumpxenv2.bash"});
  }
}

}  // namespace
