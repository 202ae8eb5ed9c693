// The mender client's update module of type mtd-update, run as the client runs it: one
// process for each state, with the state and the installation's folder, whose files/ holds
// an update package. It runs the installed updater on the simulated device; each case checks
// what the module answered, its exit status, the lines the client logs, and the device.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

const std::string kModule = SOURCE_DIR "/mender/mtd-update";
const std::string kConffile = "etc/default/mtd-update-mender";

// One installation as the client lays it out: files/ the artifact's files (here a link to
// the bench's package folder) and tmp/ the module's own; and a configuration of its own.
class Installation {
 public:
  explicit Installation(const Bench& bench) : bench_(bench) {
    std::filesystem::create_directories(work_.path() + "/tmp");
    std::filesystem::create_directory_symlink(bench.package.path(), work_.path() + "/files");
  }

  void configure(const std::string& text) const { config_.write(kConffile, text); }
  [[nodiscard]] std::string conffile() const { return config_.path() + "/" + kConffile; }

  [[nodiscard]] Program_Result run(const std::string& state) const {
    std::map<std::string, std::string> environment = bench_.environment();
    const std::string updater_dir =
        std::filesystem::path(MTD_UPDATE_PROGRAM).parent_path().string();
    environment["PATH"] = updater_dir + ":" + environment["PATH"];
    environment["MTD_UPDATE_MENDER_ROOT"] = config_.path();
    return run_command({kModule, state, work_.path()}, "/", environment);
  }

 private:
  const Bench& bench_;
  Scratch_Folder work_;
  Scratch_Folder config_;
};

// The module's own closing line for a run of the updater: its outcome and the updater's
// summary, which is the last "mtd-update: " line before it.
std::string closing_line(const std::string& err, const std::string& outcome) {
  return "mtd-update module: " + outcome + ": " + summary_line(err) + "\n";
}

std::string last_line(const std::string& text) {
  const Lines lines = split_lines(text);
  return lines.empty() ? "" : lines.back() + "\n";
}

// The module is a shell script that starts the updater, built for the target: under
// qemu-user without binfmt_misc (a cross build's tests) the kernel cannot start it, so these
// tests run on the build machine's own builds only. Skipped in SetUp, before the test's body.
class MenderModule : public testing::Test {
 protected:
  void SetUp() override {
#ifdef MTD_UPDATE_TARGET_EMULATED
    GTEST_SKIP() << "the updater is built for the target and no shell can start it here";
#endif
  }
};

// The states that ask or need nothing of the device: each answers at most one word on
// standard output, nothing on standard error, and runs no tool.
TEST_F(MenderModule, QueriesAndIdleStatesTouchNothing) {
  Bench bench;
  bench.install(bench.image(4, 1));
  const Installation installation(bench);
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SupportsRollback", "No\n"},
      // The client stores the files itself when the module takes no stream.
      {"Download", ""},
      {"ArtifactVerifyReboot", ""},
      {"ArtifactCommit", ""},
      {"ArtifactRollback", ""},
      {"ProvidePayloadFileSizes", ""},
      {"A state a later protocol adds", ""},
  };
  // clang-format on
  for (const auto& [state, answer] : cases) {
    SCOPED_TRACE(state);
    const Program_Result result = installation.run(state);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, answer);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(bench.device.commands(), Lines{});
  }
}

// Each outcome of the updater through the states the client runs for it: ArtifactInstall
// succeeds for an image installed now or before and fails with the updater's status for
// everything else, passing the updater's lines and closing with its summary on standard
// error, which the client logs and sends to the server; NeedsArtifactReboot asks for a
// reboot only when an image was written; ArtifactFailure and Cleanup leave the device as
// the updater left it.
TEST_F(MenderModule, InstallReportsTheUpdatersOutcome) {
  struct Case {
    const char* what;
    int status;
    const char* outcome;
    const char* reboot;
    Record record;
    bool erased;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a new image", 0, "updated (status 0)", "Automatic\n", Record::kNew, true},
      {"the image installed", 3, "already installed, nothing done (status 3)", "No\n", Record::kOld, false},
      {"an image that is not its name", 1, "refused, nothing on the device was touched (status 1)", "Automatic\n", Record::kOld, false},
      {"an eraseblock that keeps its old data", 4, "failed after the erase began, no image is installed (status 4)", "Automatic\n", Record::kAbsent, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    // 12 pages of 2 KiB reach eraseblock 2, which keeps its data in the failing case.
    const std::string old_image = bench.image(12, 1);
    bench.install(old_image);
    std::string new_image = c.status == 3 ? old_image : bench.image(12, 2);
    if (c.status == 1) {
      const std::string misnamed = "0123456789abcdef0123456789abcdef";
      std::filesystem::rename(bench.package.path() + "/" + new_image,
                              bench.package.path() + "/" + misnamed);
      new_image = misnamed;
    }
    if (c.status == 4) bench.device.run_script(R"(echo 2 >"$MTD_SIM_DIR/erase-fail")");
    bench.write_manifest(new_image);
    const Installation installation(bench);

    const Program_Result install = installation.run("ArtifactInstall");
    EXPECT_EQ(install.status, c.status == 3 ? 0 : c.status);
    EXPECT_EQ(install.out, "");
    EXPECT_EQ(last_line(install.err), closing_line(install.err, c.outcome)) << install.err;
    // The updater's lines come first, its summary last among them; the flash tools'
    // progress stays out of the client's log.
    EXPECT_NE(install.err.find("get_mtd_firmware_checksum("), std::string::npos) << install.err;
    EXPECT_EQ(install.err.find("Erasing"), std::string::npos) << install.err;
    EXPECT_EQ(ran(bench.device.commands(), "flash_erase"), c.erased);
    bench.expect_record(c.record, old_image, new_image);
    if (c.status == 0) EXPECT_EQ(bench.flash_of(new_image), bench.contents[new_image]);
    if (c.status == 1 || c.status == 3) {
      EXPECT_EQ(bench.flash_of(old_image), bench.contents[old_image]);
    }

    const Program_Result reboot = installation.run("NeedsArtifactReboot");
    EXPECT_EQ(reboot.status, 0);
    EXPECT_EQ(reboot.out, c.reboot);

    bench.device.forget_commands();
    // The client runs ArtifactFailure only after a failed install, then Cleanup always.
    for (const std::string state : {"ArtifactFailure", "Cleanup"}) {
      const Program_Result after = installation.run(state);
      EXPECT_EQ(after.status, 0);
      EXPECT_EQ(after.out, "");
      EXPECT_EQ(after.err, "mtd-update module: " + state +
                               ": /dev/mtd5 and its record are left as mtd-update left them: " +
                               c.outcome + "\n");
    }
    EXPECT_EQ(bench.device.commands(), Lines{});
    bench.expect_record(c.record, old_image, new_image);
  }
}

// A failure before the install, such as a download cut off, leaves the device untouched.
TEST_F(MenderModule, FailureBeforeTheInstallSaysTheUpdaterDidNotRun) {
  Bench bench;
  const Installation installation(bench);
  const Program_Result result = installation.run("ArtifactFailure");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "mtd-update module: ArtifactFailure: mtd-update did not run; /dev/mtd5 and its "
            "record are untouched\n");
  EXPECT_EQ(bench.device.commands(), Lines{});
}

// REBOOT in /etc/default/mtd-update-mender, asked after an image was written.
TEST_F(MenderModule, RebootFollowsTheConfiguration) {
  Bench bench;
  bench.write_manifest(bench.image(4, 1));
  const Installation installation(bench);
  ASSERT_EQ(installation.run("ArtifactInstall").status, 0);
  const std::string bad_value = "mtd-update module: REBOOT='sometimes' in " +
                                installation.conffile() +
                                " is neither yes nor no; rebooting as for yes\n";
  struct Case {
    const char* configuration;
    const char* answer;
    std::string warning;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {nullptr, "Automatic\n", ""},
      {"REBOOT=yes\n", "Automatic\n", ""},
      {"REBOOT=no\n", "No\n", ""},
      {"REBOOT=sometimes\n", "Automatic\n", bad_value},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration != nullptr ? c.configuration : "no configuration");
    if (c.configuration != nullptr) installation.configure(c.configuration);
    const Program_Result result = installation.run("NeedsArtifactReboot");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.answer);
    EXPECT_EQ(result.err, c.warning);
  }
}

}  // namespace
