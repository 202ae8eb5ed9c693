// The installed program's lock against whatever else holds it: an updater's tool left running,
// a process of the test's own, the device node where /run is missing; and a run with no lock.
#include <csignal>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/update_bench.h"

namespace {

// Where a test build of the program looks for its lock, and for the device node in its place:
// under the bench's device's own system root.
std::string lock_file(const Bench& bench) {
  return bench.device.system_root() + "/run/mtd-update.lock";
}
std::string device_node(const Bench& bench) { return bench.device.system_root() + "/dev/mtd5"; }

std::string waiting_line(const std::string& lock) {
  return "mtd-update: waiting for " + lock +
         ": another update, or a tool it started, still holds it\n";
}

// Shell lines that wait, at most 30 seconds, until `file` exists.
std::string wait_for_file(const std::string& file) {
  return "for _ in $(seq 300); do [ -e '" + file + "' ] && break; sleep 0.1; done\n";
}

std::unique_ptr<Started_Command> start_update(const Bench& bench, const std::string& image) {
  bench.write_manifest(image);
  return std::make_unique<Started_Command>(program_command(MTD_UPDATE_PROGRAM, bench.environment()),
                                           bench.package.path(), bench.environment());
}

// Holds `lock` from a process of its own, as flock(1) does, until `release` exists.
std::unique_ptr<Started_Command> hold_lock(const Bench& bench, const std::string& lock,
                                           const std::string& release) {
  const std::string held = bench.tools.path() + "/held";
  auto holder = std::make_unique<Started_Command>(
      std::vector<std::string>{"flock", "-o", lock, "bash", "-c",
                               "touch '" + held + "'\n" + wait_for_file(release)},
      bench.package.path(), std::map<std::string, std::string>{});
  EXPECT_TRUE(holds_within(10, [&held] { return file_exists(held); })) << holder->err();
  return holder;
}

// An update of `image` while another holds `lock` until the test makes `release`: the
// updater says once that it waits for `lock`, runs no tool until it is free, then updates
// from the record `recorded`.
void expect_wait_then_update(Bench& bench, const std::string& image, const std::string& recorded,
                             const std::string& lock, const std::string& release) {
  bench.device.forget_commands();
  const auto run = start_update(bench, image);
  ASSERT_TRUE(holds_within(20, [&run] {
    return !own_reasons(run->err()).empty() || run->ended_within(0);
  })) << "the updater neither said it waits nor ended";
  EXPECT_EQ(own_reasons(run->err()), waiting_line(lock));
  EXPECT_FALSE(run->ended_within(0.5)) << "the updater did not wait for the lock";
  EXPECT_EQ(bench.device.commands(), Lines{}) << "a tool ran while the lock was held";

  bench.tools.write(release.substr(bench.tools.path().size() + 1), "");
  ASSERT_TRUE(run->ended_within(60)) << "the updater went on waiting once the lock was free";
  const Program_Result result = run->result();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(own_lines(result.out), log_line(recorded));
  // The wait is said once, first; the run's summary comes last.
  const std::string reasons = own_reasons(result.err);
  EXPECT_EQ(reasons.rfind(waiting_line(lock), 0), 0u) << reasons;
  EXPECT_EQ(reasons.find(waiting_line(lock), 1), std::string::npos) << reasons;
  EXPECT_EQ(summary_line(result.err).rfind("updated: " + image, 0), 0u) << reasons;
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_EQ(bench.flash_of(image), bench.contents[image]);
}

class RunLockEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MTD_UPDATE_TEST_ROOT
    GTEST_SKIP() << "only a test build locks the simulated device";
#endif
  }
};

TEST_F(RunLockEndToEnd, AnUpdatersWriteThatOutlivesItKeepsTheNextUpdaterWaiting) {
  Bench bench;
  const std::string old_image = bench.image(4, 1);
  const std::string first = bench.image(6, 2);
  const std::string second = bench.image(5, 3);
  bench.install(old_image);
  // The first nandwrite holds back until the test says, then writes and notes its end: a long
  // write that goes on after the updater that started it was killed.
  const std::string held = bench.tools.path() + "/write-held";
  const std::string go = bench.tools.path() + "/go";
  const std::string ended = bench.tools.path() + "/write-ended";
  bench.tools.write("hold-write", "");
  std::string script = "#!/bin/bash\n";
  script += "if mv '" + bench.tools.path() + "/hold-write' '" + held + "' 2>/dev/null; then\n";
  script += wait_for_file(go);
  script += "  '" SIM_BIN_DIR "/nandwrite' \"$@\"\n";
  script += "  status=$?\n";
  script += "  touch '" + ended + "'\n";
  script += "  exit \"$status\"\n";
  script += "fi\n";
  script += "exec '" SIM_BIN_DIR "/nandwrite' \"$@\"\n";
  bench.add_tool("nandwrite", script);

  const auto killed = start_update(bench, first);
  ASSERT_TRUE(holds_within(30, [&held] { return file_exists(held); })) << killed->err();
  ASSERT_EQ(kill(killed->pid(), SIGTERM), 0);
  ASSERT_TRUE(killed->ended_within(10));
  EXPECT_EQ(killed->result().status, 128 + SIGTERM);

  // The killed run removed the record before its erase; the next finds none and writes its
  // image once the orphaned write has ended, not over it.
  expect_wait_then_update(bench, second, "", lock_file(bench), go);
  EXPECT_TRUE(holds_within(10, [&ended] { return file_exists(ended); }));
  EXPECT_EQ(bench.device.record(), second);
  EXPECT_EQ(bench.flash_of(second), bench.contents[second]);
}

TEST_F(RunLockEndToEnd, AnotherProcessHoldingTheLockFileKeepsTheUpdaterWaiting) {
  Bench bench;
  const std::string old_image = bench.image(3, 4);
  const std::string image = bench.image(4, 5);
  bench.install(old_image);
  const std::string release = bench.tools.path() + "/release";
  const auto holder = hold_lock(bench, lock_file(bench), release);
  expect_wait_then_update(bench, image, old_image, lock_file(bench), release);
}

TEST_F(RunLockEndToEnd, AToolLeftRunningByAFinishedUpdateKeepsTheNextOneWaiting) {
  Bench bench;
  const std::string first = bench.image(3, 6);
  const std::string second = bench.image(4, 7);
  const std::string held = bench.tools.path() + "/held";
  const std::string release = bench.tools.path() + "/release";
  // The set script leaves a process of its own behind, as a tool that forks a helper does.
  std::string script = "#!/bin/bash\n";
  script +=
      "{ touch '" + held + "'; " + wait_for_file(release) + "} </dev/null >/dev/null 2>&1 &\n";
  script += "exec '" SIM_BIN_DIR "/mtd_setxenv2str.bash' \"$@\"\n";
  bench.add_tool("mtd_setxenv2str.bash", script);
  bench.install(first);
  ASSERT_TRUE(holds_within(10, [&held] { return file_exists(held); }));
  expect_wait_then_update(bench, second, first, lock_file(bench), release);
}

TEST_F(RunLockEndToEnd, WithoutRunTheDeviceNodeIsTheLock) {
  Bench bench;
  const std::string image = bench.image(3, 8);
  bench.device.run_script(R"(rm -r "$MTD_SIM_DIR/root/run"; mkdir "$MTD_SIM_DIR/root/dev")"
                          R"( && : >"$MTD_SIM_DIR/root/dev/mtd5")");
  const std::string release = bench.tools.path() + "/release";
  const auto holder = hold_lock(bench, device_node(bench), release);
  expect_wait_then_update(bench, image, "", device_node(bench), release);
}

TEST_F(RunLockEndToEnd, WithNeitherRunNorTheDeviceNodeTheUpdateGoesOnWithoutALock) {
  Bench bench;
  const std::string image = bench.image(3, 9);
  bench.device.run_script(R"(rm -r "$MTD_SIM_DIR/root/run")");
  const Program_Result result = bench.run_with(image);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(own_lines(result.out), log_line(""));
  EXPECT_EQ(own_reasons(result.err)
                .rfind("mtd-update: cannot lock " + lock_file(bench) +
                           " (No such file or directory) nor " + device_node(bench) +
                           " (No such file or directory); going on without a "
                           "lock\n",
                       0),
            0u)
      << result.err;
  EXPECT_EQ(summary_line(result.err).rfind("updated: " + image, 0), 0u) << result.err;
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_EQ(bench.flash_of(image), bench.contents[image]);
}

}  // namespace
