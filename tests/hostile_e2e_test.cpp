// The installed program against packages and surroundings that try to make it run
// something, read something, stop halfway or take one image for another.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/update_bench.h"

namespace {

// A tool that leaves a trace in the package folder when anything runs it.
constexpr const char* kCanary = "#!/bin/sh\ntouch \"$(dirname \"$0\")/CANARY\"\n";

TEST(HostileEndToEnd, ARecordMatchesOnlyTheSameTextByteForByte) {
  Bench bench;
  const std::string image = bench.image(3, 21);
  bench.install(image);
  std::string upper = image;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  bench.package.write(upper, bench.contents[image]);

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string absolute = bench.package.path() + "/" + image;
  const Case cases[] = {
      {upper, kChecksumError},  // the same image under a name that is not its digest
      // Texts the record merely begins with, or that begin with it.
      {image.substr(0, image.size() - 1), kChecksumError},
      {image + "0", kChecksumError},
      {image + " ", kChecksumError},
      {"./" + image, kNone},
      {absolute, kNone},
      {absolute.substr(1), kChecksumError},  // a text the record merely ends with
  };
  std::string recorded = image;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Program_Result result = bench.run_with(c.text);
    EXPECT_EQ(own_lines(result.out), log_line(recorded) + c.message);
    if (c.message.empty()) recorded = c.text;
    EXPECT_EQ(bench.device.record(), recorded);
  }
}

TEST(HostileEndToEnd, ShellMetacharactersInAValidPathNeverRunAnything) {
  const std::string folders[] = {"x;canary", "$(canary)",   "`canary`",     "x|canary", "x&&canary",
                                 "x>CANARY", "'$(canary)'", "\"`canary`\"", "#x"};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    Bench bench;
    bench.add_tool("canary", kCanary);
    const std::string image = bench.image(2, 23, folder);
    std::string text;
    for (const char c : image) {
      text += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    const Program_Result result = bench.run_with(text);
    EXPECT_EQ(own_lines(result.out), log_line("")) << result.err;
    EXPECT_EQ(bench.device.record(), image);
    EXPECT_FALSE(file_exists(bench.tools.path() + "/CANARY"));
    EXPECT_FALSE(file_exists(bench.package.path() + "/CANARY"));
  }
}

TEST(HostileEndToEnd, ToolsNeverComeFromThePackageFolder) {
  const char* tools[] = {"md5sum",
                         "cut",
                         "grep",
                         "flash_erase",
                         "nandwrite",
                         "nanddump",
                         "mtd_dumpxenv2.bash",
                         "mtd_setxenv2str.bash",
                         "mtd_unsetxenv2.bash"};
  Bench bench;
  for (const char* tool : tools) {
    chmod(bench.package.write(tool, kCanary).c_str(), 0755);
  }
  const std::string device_path = bench.environment()["PATH"];
  const std::string paths[] = {device_path + ":", ":" + device_path,
                               "." + std::string(":") + device_path, device_path + "::bin"};
  std::string recorded;
  unsigned seed = 25;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::map<std::string, std::string> environment = bench.environment();
    environment["PATH"] = path;
    const std::string image = bench.image(2, ++seed);
    bench.write_manifest(image);
    const Program_Result result =
        run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
    EXPECT_EQ(own_lines(result.out), log_line(recorded));
    EXPECT_EQ(bench.device.record(), image) << result.err;
    recorded = image;
    EXPECT_FALSE(file_exists(bench.package.path() + "/CANARY"));
  }

  // Nothing absolute left: the system's own folders, where the device's tools are not.
  std::map<std::string, std::string> environment = bench.environment();
  environment["PATH"] = ":.";
  const std::string image = bench.image(2, 40);
  bench.write_manifest(image);
  const Program_Result result = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
  EXPECT_EQ(own_lines(result.out), log_line("") + kWriteError);
  EXPECT_FALSE(file_exists(bench.package.path() + "/CANARY"));
}

// A link named like an image that leads to tracefs trace_pipe, whose reading never ends:
// md5sum would wait on it for ever with the lock held, and every later update with it.
// tracefs is mounted in a mount namespace of the program's own, so nothing outlives the run.
TEST(HostileEndToEnd, AFileWhoseReadingNeverEndsIsRefusedUnread) {
  Bench bench;
  const Scratch_Folder mount_point;
  const std::vector<std::string> private_mounts = {"unshare", "--mount", "--propagation",
                                                   "private"};
  std::vector<std::string> probe = private_mounts;
  probe.insert(probe.end(), {"mount", "-t", "tracefs", "nodev", mount_point.path()});
  if (run_command(probe, bench.package.path(), {}).status != 0) {
    GTEST_SKIP() << "tracefs cannot be mounted in a mount namespace here";
  }
  const std::string text = "trace/0123456789abcdef0123456789abcdef";
  ASSERT_EQ(mkdir((bench.package.path() + "/trace").c_str(), 0755), 0);
  ASSERT_EQ(symlink((mount_point.path() + "/trace_pipe").c_str(),
                    (bench.package.path() + "/" + text).c_str()),
            0);
  bench.write_manifest(text);

  // Bounded, so that a program that blocks fails the test instead of hanging it: timeout
  // kills its whole process group, md5sum included.
  std::vector<std::string> command = {"timeout", "--signal=KILL", "60"};
  command.insert(command.end(), private_mounts.begin(), private_mounts.end());
  command.insert(command.end(),
                 {"sh", "-c", R"(mount -t tracefs nodev "$0" && exec "$@")", mount_point.path()});
  const std::vector<std::string> program = program_command(MTD_UPDATE_PROGRAM, bench.environment());
  command.insert(command.end(), program.begin(), program.end());
  const Program_Result result = run_command(command, bench.package.path(), bench.environment());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, log_line("") + kChecksumError);
  EXPECT_EQ(own_reasons(result.err), "mtd-update: update file checksum error: not stored data: " +
                                         text + " is on tracefs\n");
  EXPECT_EQ(bench.device.commands(), Lines{"mtd_dumpxenv2.bash"});
  EXPECT_FALSE(bench.device.has_record());
}

// Runs the program the way `shell_line` does with it, "$@" standing for the program (under
// the tests' wrapper, when there is one).
Program_Result run_through_shell(const Bench& bench, const std::string& shell_line) {
  std::string words;
  for (const std::string& word : program_command(MTD_UPDATE_PROGRAM, bench.environment())) {
    words += " '" + word + "'";
  }
  const std::string script =
      bench.tools.write("run.sh", "#!/bin/sh\nset --" + words + "\n" + shell_line + "\n");
  chmod(script.c_str(), 0755);
  return run_command({script}, bench.package.path(), bench.environment());
}

TEST(HostileEndToEnd, NoToolReadsTheUpdatersStandardInput) {
  Bench bench;
  // Stand-ins that read everything they are given, then do their job.
  for (const char* tool : {"flash_erase", "nandwrite", "mtd_setxenv2str.bash"}) {
    bench.add_tool(tool, std::string("#!/bin/sh\ncat >>\"$(dirname \"$0\")/INPUT\"\nexec ") +
                             SIM_BIN_DIR + "/" + tool + " \"$@\"\n");
  }
  const std::string image = bench.image(3, 27);
  bench.write_manifest(image);
  const std::string typed_ahead = R"(printf 'typed ahead\n' | "$@")";
  const Program_Result result = run_through_shell(bench, typed_ahead);
  EXPECT_EQ(own_lines(result.out), log_line("")) << result.err;
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_TRUE(file_exists(bench.tools.path() + "/INPUT"));
  EXPECT_EQ(read_whole_file(bench.tools.path() + "/INPUT"), "");

  // A checksum text md5sum would take as "read standard input" never gets that far.
  for (const char* text : {"-", "--binary", "-b"}) {
    const Program_Result refused = [&] {
      bench.write_manifest(text);
      return run_through_shell(bench, typed_ahead);
    }();
    EXPECT_EQ(own_lines(refused.out), log_line(image) + kChecksumError) << text;
  }
}

TEST(HostileEndToEnd, LosingTheTerminalOrTheOutputsReaderNeverCutsAnUpdateShort) {
  struct Case {
    const char* what;
    const char* shell_line;
    const char* erase_stand_in;
  };
  const Case cases[] = {
      {"the reader of the output goes away", "\"$@\" | head -c 1 >/dev/null", nullptr},
      // The stand-in sends SIGHUP to the updater's whole process group mid-erase, as the
      // kernel does when the session's terminal goes.
      {"the terminal hangs up", "exec \"$@\"",
       "#!/bin/sh\nkill -HUP 0\nexec " SIM_BIN_DIR "/flash_erase \"$@\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    if (c.erase_stand_in != nullptr) bench.add_tool("flash_erase", c.erase_stand_in);
    const std::string image = bench.image(64, 29);
    bench.write_manifest(image);
    const Program_Result result = run_through_shell(bench, c.shell_line);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(bench.device.record(), image) << result.err;
    EXPECT_TRUE(bench.flash_of(image) == bench.contents[image]);
  }
}

// Texts from outside reach the console and the logs escaped: the record's text, which the
// store holds, and a path holding bytes that are not UTF-8 or that a terminal takes for
// controls (a lone 0x9b is CSI to some).
TEST(HostileEndToEnd, RecordsAndPathsReachTheConsoleEscaped) {
  Bench bench;
  bench.device.set_record("\x1b[2Jold");
  const std::string image = bench.image(3, 22, "stick\x9b\xff");
  const Program_Result first = bench.run_with(image);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(split_lines(first.out).front(), "get_mtd_firmware_checksum(\\x1b[2Jold)");
  std::string shown = image;
  shown.replace(shown.find('\x9b'), 2, "\\x9b\\xff");
  EXPECT_EQ(summary_line(first.err),
            "updated: " + shown + " (6144 bytes) written, read back equal, recorded");
  EXPECT_EQ(bench.device.record(), image);

  const Program_Result second = bench.run_with(image);
  EXPECT_EQ(own_lines(second.out), log_line(shown) + kAlready);
  EXPECT_EQ(summary_line(second.err), "already installed: the device records " + shown);
}

}  // namespace
