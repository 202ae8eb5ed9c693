// What the updater promises about the package's medium: once the image is verified, the
// bytes written are the bytes verified, whatever happens to the stick, its folder or the
// file; a file that could never be written is refused before a byte of it is read; and an
// update whose tools are not all there never starts. Each run is checked by its summary,
// the commands the device saw, the flash read back and the record.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/update_bench.h"

namespace {

// The record set is read back by a second dump.
const Lines kWholeUpdate = {"dump",  "map",      "digest", "unset", "erase",
                            "write", "readback", "set",    "dump"};

// Puts a wrapper named `tool` in front of the device's own that runs it, then `then`.
void after_tool(const Bench& bench, const std::string& tool, const std::string& then) {
  bench.add_tool(tool, "#!/bin/bash\n'" SIM_BIN_DIR "/" + tool + "' \"$@\"\nstatus=$?\n" + then +
                           "\nexit $status\n");
}

// The flash from the image's end to the end of the erased range: all 0xFF when nothing was
// written past the image.
bool erased_after(Bench& bench, const std::string& image) {
  const std::size_t erased = 1784 * 8192UL;
  const std::string flash = bench.device.read_flash(erased);
  return flash.size() == erased &&
         flash.find_first_not_of('\xff', bench.contents[image].size()) == std::string::npos;
}

void expect_updated(Bench& bench, const std::string& image, const Program_Result& result) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(summary_line(result.err), "updated: " + image + " (" +
                                          std::to_string(bench.contents[image].size()) +
                                          " bytes) written, read back equal, recorded")
      << result.err;
  EXPECT_EQ(own_lines(result.out), log_line(""));
  EXPECT_EQ(bench.device.commands(),
            commands_of(image, bench.contents[image].size(), kWholeUpdate));
  EXPECT_TRUE(bench.flash_of(image) == bench.contents[image]) << "the flash does not hold it";
  EXPECT_EQ(bench.device.record(), image);
}

struct Medium_Change {
  const char* what;
  const char* tool;  // the change follows this tool's run
  // The shell commands, given the image's absolute path.
  std::function<std::string(const std::string&)> change;
};

const Medium_Change kChanges[] = {
    {"the file deleted after the record is removed", "mtd_unsetxenv2.bash",
     [](const std::string& path) { return "rm -f -- '" + path + "'"; }},
    {"the file truncated after the record is removed", "mtd_unsetxenv2.bash",
     [](const std::string& path) { return ": >'" + path + "'"; }},
    {"the folder renamed after the record is removed", "mtd_unsetxenv2.bash",
     [](const std::string& path) {
       const std::string folder = path.substr(0, path.rfind('/'));
       return "mv -- '" + folder + "' '" + folder + ".gone'";
     }},
    {"the file rewritten with other bytes during the erase", "flash_erase",
     [](const std::string& path) { return "head -c 131072 /dev/urandom >'" + path + "'"; }},
    {"16 MiB appended during the erase", "flash_erase",
     [](const std::string& path) { return "head -c 16777216 /dev/zero >>'" + path + "'"; }},
    // A FIFO no one writes: a tool that opened it would wait for ever.
    {"the file replaced by a FIFO during the erase", "flash_erase",
     [](const std::string& path) { return "rm -f -- '" + path + "' && mkfifo -- '" + path + "'"; }},
};

// Run with a bound: a run that waits for ever fails the test instead of hanging it.
Program_Result bounded_run(Bench& bench, const std::string& image) {
  bench.write_manifest(image);
  Started_Command run(program_command(MTD_UPDATE_PROGRAM, bench.environment()),
                      bench.package.path(), bench.environment());
  EXPECT_TRUE(run.ended_within(60)) << "still running: " << run.err();
  return run.ended_within(0) ? run.result() : Program_Result{};
}

TEST(PackageMedium, WhatHappensToThePackageAfterItsCopyIsTakenChangesNothing) {
  for (const Medium_Change& c : kChanges) {
    SCOPED_TRACE(c.what);
    Bench bench;
    const std::string image = bench.image(64, 7, "stick");
    after_tool(bench, c.tool, c.change(bench.package.path() + "/" + image));
    const Program_Result result = bounded_run(bench, image);
    expect_updated(bench, image, result);
    EXPECT_TRUE(erased_after(bench, image)) << "written past the verified size";
  }
}

// Memory too short for a copy: the run writes from the one descriptor it opened on the
// package, says so before the erase, and still writes no more than the verified size. What
// it cannot keep from changing, the read-back catches.
TEST(PackageMedium, WithoutRoomForACopyTheImageIsWrittenFromThePackageAndSaidSo) {
  struct Case {
    const char* what;
    const char* tool;
    std::function<std::string(const std::string&)> change;
    bool updated;
  };
  // clang-format off
  const Case cases[] = {
      {"nothing changes", "flash_erase", [](const std::string&) { return ":"; }, true},
      {"the file deleted after the record is removed", "mtd_unsetxenv2.bash",
       kChanges[0].change, true},
      {"the folder renamed after the record is removed", "mtd_unsetxenv2.bash",
       kChanges[2].change, true},
      {"16 MiB appended during the erase", "flash_erase", kChanges[4].change, true},
      {"the file replaced by a FIFO during the erase", "flash_erase", kChanges[5].change, true},
      {"the file truncated after the record is removed", "mtd_unsetxenv2.bash",
       kChanges[1].change, false},
      {"the file rewritten with other bytes during the erase", "flash_erase",
       kChanges[3].change, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    bench.device.set_available_memory(8 << 20);
    const std::string image = bench.image(64, 8, "stick");
    after_tool(bench, c.tool, c.change(bench.package.path() + "/" + image));
    const Program_Result result = bounded_run(bench, image);
    EXPECT_NE(own_reasons(result.err)
                  .find("mtd-update: writing directly from the package: 8388608 bytes of memory "
                        "available, fewer than the image's 131072 and a margin of 16777216; keep "
                        "the medium in place until the update ends\n"),
              std::string::npos)
        << result.err;
    if (c.updated) {
      expect_updated(bench, image, result);
    } else {
      EXPECT_EQ(own_lines(result.out), log_line("") + kWriteError);
      EXPECT_EQ(summary_line(result.err).rfind("write failed: ", 0), 0u) << result.err;
      EXPECT_FALSE(bench.device.has_record());
    }
    EXPECT_TRUE(erased_after(bench, image)) << "written past the verified size";
  }
}

TEST(PackageMedium, AHugeSparseFileIsRefusedFromItsSizeWithoutReadingIt) {
  Bench bench;
  const std::string image = "0123456789abcdef0123456789abcdef";
  // By the machine's own tool: a 32-bit test program could not name the size.
  ASSERT_EQ(
      run_command({"truncate", "-s", "8796093022208", image}, bench.package.path(), {}).status, 0);
  const std::string misfit =
      "not written: image is 8796093022208 bytes, more than the 14614528 bytes of the 1784 "
      "erased eraseblocks with 0 bad (mtdinfo's eraseblock map); nothing was written; make the "
      "package again for this flash and check it with mtd-update-pack --check and the flash's "
      "--page-size and --erase-size";
  // Bounded well below the hours a digest of 8 TB takes.
  const Program_Result result = bounded_run(bench, image);
  EXPECT_EQ(own_lines(result.out), log_line("") + kWriteError);
  EXPECT_EQ(own_reasons(result.err), "mtd-update: " + misfit + "\n");
  EXPECT_EQ(bench.device.commands(), commands_of(image, 0, {"dump", "map"}));

  bench.device.forget_commands();
  Started_Command check(
      [&] {
        std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
        command.emplace_back("--check");
        return command;
      }(),
      bench.package.path(), bench.environment());
  ASSERT_TRUE(check.ended_within(60));
  EXPECT_EQ(check.result().status, 1);
  EXPECT_EQ(split_lines(check.result().out).back(), "mtd-update: " + misfit);
  EXPECT_FALSE(ran(bench.device.commands(), "md5sum"));
}

TEST(PackageMedium, AnUpdateWithAToolMissingNeverStarts) {
  const char* tools[] = {"flash_erase",
                         "nandwrite",
                         "nanddump",
                         "md5sum",
                         "mtdinfo",
                         "cut",
                         "grep",
                         "mtd_dumpxenv2.bash",
                         "mtd_setxenv2str.bash",
                         "mtd_unsetxenv2.bash"};
  for (const char* tool : tools) {
    SCOPED_TRACE(tool);
    Bench bench;
    const std::string old_image = bench.image(6, 1);
    bench.install(old_image);
    const std::string flash_before = bench.flash_of(old_image);
    const std::string image = bench.image(4, 2);
    const Scratch_Folder everything_but;
    const std::map<std::string, std::string> environment =
        bench.environment_without(tool, everything_but);
    // The shell's status for a dump it cannot find is said as any failed dump's.
    const std::string unread =
        tool == std::string("mtd_dumpxenv2.bash")
            ? "; the device's environment could not be read (mtd_dumpxenv2.bash exited 127): "
              "treated as nothing recorded; check /etc/fw_env.config"
            : "";
    const std::string refusal =
        std::string("not written: ") + tool +
        " is not an executable file on PATH; install it, or put its folder on PATH" + unread;

    bench.write_manifest(image);
    const Program_Result result =
        run_program(MTD_UPDATE_PROGRAM, bench.package.path(), environment);
    // Without the dump or the grep it goes through, nothing counts as installed.
    const bool dump_lost = tool == std::string("mtd_dumpxenv2.bash") || tool == std::string("grep");
    const std::string recorded = dump_lost ? "" : old_image;
    EXPECT_EQ(own_lines(result.out), log_line(recorded) + kWriteError);
    EXPECT_EQ(summary_line(result.err), refusal) << result.err;
    for (const char* step : {"mtd_unsetxenv2.bash", "flash_erase", "nandwrite", "md5sum"}) {
      EXPECT_FALSE(ran(bench.device.commands(), step)) << step;
    }
    EXPECT_EQ(bench.device.record(), old_image);
    EXPECT_TRUE(bench.flash_of(old_image) == flash_before);

    std::vector<std::string> check = program_command(MTD_UPDATE_PROGRAM, environment);
    check.emplace_back("--check");
    const Program_Result checked = run_command(check, bench.package.path(), environment);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(split_lines(checked.out).back(), "mtd-update: " + refusal);
  }
}

TEST(PackageMedium, AnImageUnderAFolderWhoseNameHoldsABackslashIsWritten) {
  Bench bench;
  const std::string image = bench.image(8, 9, "back\\slash");
  const Program_Result result = bench.run_with(image);
  // The summary shows the backslash escaped, as every backslash in the updater's own lines.
  std::string shown = image;
  shown.insert(shown.find('\\'), 1, '\\');
  EXPECT_EQ(summary_line(result.err),
            "updated: " + shown + " (16384 bytes) written, read back equal, recorded")
      << result.err;
  EXPECT_EQ(bench.device.commands().at(2), "md5sum /proc/self/fd/N");
  EXPECT_TRUE(bench.flash_of(image) == bench.contents[image]);
  EXPECT_EQ(bench.device.record(), image);
}

}  // namespace
