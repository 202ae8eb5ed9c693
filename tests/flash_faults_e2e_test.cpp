// What the updater promises on a flash that misbehaves: a run without a message has put the
// image on the flash and recorded it, a record always names what the flash holds, and a
// write that cannot succeed never starts. Each situation is checked by the program's own
// lines, the commands the device saw, the record, the flash read back with bad blocks
// skipped, and a second run of the same package.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/update_bench.h"

namespace {

// 512-byte pages, 1 KiB eraseblocks, 1800 of them: an image that fills the 1784 erased
// blocks stays under 2 MiB.
constexpr const char* kSmallBlocks = "page_size=512\nblock_size=1024\nblocks=1800\n";
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kErasedRange = 1784 * kBlock;

std::string content_of(std::size_t size, unsigned seed) {
  std::string image = make_image(static_cast<int>((size + 2047) / 2048), seed);
  image.resize(size);
  return image;
}

enum class Flash { kOld, kNew, kNotNew };

struct Outcome {
  const std::string& message;
  Lines steps;
  Flash flash;
  Record record;
};

struct Situation {
  const char* what;
  const char* bad_blocks;
  std::size_t image_size;
  // Sets up the fault after the old image is installed; gets the new image's path.
  std::function<void(Bench&, const std::string&)> fault;
  // Part of the summary line on standard error that says why; "" for a successful update.
  const char* reason;
  Outcome first;
  Outcome rerun;
};

// Refused before anything is touched, after the bad blocks were counted.
const Lines kPreflight = {"dump", "map"};
// The record set is read back by a second dump.
const Lines kWholeUpdate = {"dump",  "map",      "digest", "unset", "erase",
                            "write", "readback", "set",    "dump"};
const Lines kUnrecorded = {"dump", "map", "digest", "unset", "erase", "write", "readback"};

void no_fault(Bench& /*bench*/, const std::string& /*image*/) {}

// md5sum of standard input, the read-back's, prints a digest that differs from the true one
// at character `at` (from 0) only; md5sum of a file, the image's, stays true. The tools'
// folder is first on PATH: the md5sum after it is the device's, which logs the call.
std::function<void(Bench&, const std::string&)> read_back_digest_changed_at(int at) {
  return [at](const Bench& bench, const std::string&) {
    const std::string before = std::to_string(at);
    const std::string after = std::to_string(at + 1);
    std::string script =
        "#!/bin/bash\n"
        "PATH=${PATH#*:}\n"
        "if (($#)); then exec md5sum \"$@\"; fi\n"
        "digest=$(md5sum)\n"
        "changed=0\n";
    script += "[[ ${digest:" + before + ":1} != 0 ]] || changed=1\n";
    script += "printf '%s\\n' \"${digest:0:" + before + "}$changed${digest:" + after + "}\"\n";
    bench.add_tool("md5sum", script);
  };
}

void check(Bench& bench, const Outcome& expected, const Program_Result& result,
           const std::string& old_image, const std::string& new_image, const std::string& shown) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(own_lines(result.out), log_line(shown) + expected.message);
  EXPECT_EQ(bench.device.commands(),
            commands_of(new_image, bench.contents[new_image].size(), expected.steps));
  // Compared whole but not printed: a flash image makes a long message.
  switch (expected.flash) {
    case Flash::kOld:
      EXPECT_TRUE(bench.flash_of(old_image) == bench.contents[old_image]) << "old image lost";
      break;
    case Flash::kNew:
      EXPECT_TRUE(bench.flash_of(new_image) == bench.contents[new_image])
          << "new image not read back";
      break;
    case Flash::kNotNew:
      EXPECT_FALSE(bench.flash_of(new_image) == bench.contents[new_image]) << "fault not shown";
      break;
  }
  bench.expect_record(expected.record, old_image, new_image);
}

// The erase is said before it starts, and a write that fails ends its summary with what to
// do next, naming the eraseblock the tools said failed. A page that fails to program is no
// failure: libmtd's line shows, the block is marked bad and the update ends updated.
TEST(FlashFaults, AFailedWriteSaysWhatToDoNextAndNamesTheBlock) {
  const std::string next_step =
      "; do not reboot: the device holds no valid image; run the update again, and if ";
  struct Case {
    const char* what;
    std::function<void(Bench&)> fault;
    int status;
    bool reads_back;  // the tools succeeded, so the flash is read back
    std::string summary_start;
    std::string summary_end;
    // What the tools said on standard error; nothing when the tool fails without a word.
    std::optional<std::string> tool_line;
  };
  const std::vector<Case> cases = {
      {"an eraseblock fails to erase over old data",
       [](Bench& bench) { bench.device.run_script(R"(echo 2 >"$MTD_SIM_DIR/erase-fail")"); }, 4,
       true, "write failed: /dev/mtd5 reads back as ",
       next_step + "eraseblock 2 fails again, the flash needs service",
       "libmtd: error!: MEMERASE64 ioctl failed for eraseblock 2 (mtd5)"},
      {"nandwrite fails", [](Bench& bench) { bench.device.fail("nandwrite"); }, 4, false,
       "write failed: the flash tools failed on ",
       next_step + "it fails the same way again, the flash needs service", std::nullopt},
      {"a page fails to program",
       [](Bench& bench) { bench.device.run_script(R"(echo 9 >"$MTD_SIM_DIR/program-fail")"); }, 0,
       true, "updated: ", ", read back equal, recorded",
       "libmtd: error!: MEMWRITE ioctl failed for eraseblock 2 (mtd5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    // Old data in eraseblocks 0 to 2, of four 2 KiB pages each; the new image fills 0 to 3.
    bench.install(bench.image(12, 1));
    const std::string image = bench.image(16, 2);
    bench.write_manifest(image);
    c.fault(bench);

    std::vector<std::string> command = program_command(MTD_UPDATE_PROGRAM, bench.environment());
    command.emplace_back("--exit-code");
    const Program_Result result = run_command(command, bench.package.path(), bench.environment());

    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string summary = summary_line(result.err);
    EXPECT_EQ(summary.rfind(c.summary_start, 0), 0u) << summary;
    ASSERT_GE(summary.size(), c.summary_end.size());
    EXPECT_EQ(summary.substr(summary.size() - c.summary_end.size()), c.summary_end) << summary;
    // Said after the record went and before the tools start.
    const std::string erasing =
        "mtd-update: erasing /dev/mtd5: keep the power on until the update ends\n";
    const std::string read_back =
        c.reads_back ? "mtd-update: reading back 32768 bytes of /dev/mtd5\n" : "";
    std::string reasons = "mtd-update: reading " + image;
    reasons += " (32768 bytes) for its digest\n";
    reasons += erasing;
    reasons += read_back;
    reasons += "mtd-update: " + summary + "\n";
    EXPECT_EQ(own_reasons(result.err), reasons);
    if (c.tool_line) {
      const std::size_t said = result.err.find(*c.tool_line);
      ASSERT_NE(said, std::string::npos) << result.err;
      EXPECT_LT(result.err.find(erasing), said) << result.err;
    }
  }
}

TEST(FlashFaults, NoRunRecordsAnImageTheFlashDoesNotHold) {
  // clang-format off
  const Situation situations[] = {
      {"a page fails to program inside the image", "", 40 * kBlock,
       [](Bench& bench, const std::string&) {
         // Page 9 lies in block 4: that block is marked bad and the data goes on after it.
         bench.device.run_script(R"(echo 9 >"$MTD_SIM_DIR/program-fail")");
       },
       "", {kNone, kWholeUpdate, Flash::kNew, Record::kNew},
       {kAlready, {"dump"}, Flash::kNew, Record::kNew}},
      {"an eraseblock fails to erase over old data", "", 40 * kBlock,
       [](Bench& bench, const std::string&) {
         bench.device.run_script(R"(echo 2 >"$MTD_SIM_DIR/erase-fail")");
       },
       "reads back as", {kWriteError, kUnrecorded, Flash::kNotNew, Record::kAbsent},
       {kWriteError, kUnrecorded, Flash::kNotNew, Record::kAbsent}},
      {"an image larger than the erased range, over old data past it", "",
       kErasedRange + 512, no_fault, "more than the",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      {"factory bad blocks push a near-full image past the erased range", "100 1000",
       kErasedRange - kBlock, no_fault, "with 2 bad",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      {"an image that just fits the good blocks of the erased range", "100 1000",
       kErasedRange - 2 * kBlock, no_fault, "",
       {kNone, kWholeUpdate, Flash::kNew, Record::kNew},
       {kAlready, {"dump"}, Flash::kNew, Record::kNew}},
      {"a bad block in the erased range on a kernel without bad_blocks, and a full-range image",
       "5", kErasedRange,
       [](Bench& bench, const std::string&) { bench.device.hide_bad_blocks_count(); },
       "with 1 bad (mtdinfo's eraseblock map)",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      {"a bad block past the erased range, and a full-range image", "1790", kErasedRange,
       no_fault, "", {kNone, kWholeUpdate, Flash::kNew, Record::kNew},
       {kAlready, {"dump"}, Flash::kNew, Record::kNew}},
      {"mtdinfo fails: the count of the whole partition stands in, bad blocks past the range too",
       "100 1790", kErasedRange - kBlock,
       [](Bench& bench, const std::string&) { bench.device.fail("mtdinfo"); },
       "with 2 bad (sysfs bad_blocks of the whole partition)",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      {"mtdinfo fails and the image fits the whole partition's count", "1790",
       kErasedRange - kBlock,
       [](Bench& bench, const std::string&) { bench.device.fail("mtdinfo"); }, "",
       {kNone, kWholeUpdate, Flash::kNew, Record::kNew},
       {kAlready, {"dump"}, Flash::kNew, Record::kNew}},
      {"mtdinfo fails on a kernel without bad_blocks", "", 40 * kBlock,
       [](Bench& bench, const std::string&) {
         bench.device.fail("mtdinfo");
         bench.device.hide_bad_blocks_count();
       },
       "neither mtdinfo's eraseblock map nor sysfs bad_blocks tells the bad blocks of /dev/mtd5",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      // mtdinfo exits 0 with a whole map in which the blocks it could not ask about look good.
      {"the kernel stops answering mtdinfo before a bad block, without bad_blocks", "1000",
       kErasedRange,
       [](Bench& bench, const std::string&) {
         bench.device.fail_bad_block_query_from(500);
         bench.device.hide_bad_blocks_count();
       },
       "neither mtdinfo's eraseblock map nor sysfs bad_blocks",
       {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      {"an image that is not whole pages", "", 40 * kBlock + 100, no_fault,
       "not a whole number of 512-byte pages", {kWriteError, kPreflight, Flash::kOld, Record::kOld},
       {kWriteError, kPreflight, Flash::kOld, Record::kOld}},
      // Verified before the preflight: an empty file is no stored image.
      {"an empty image", "", 0, no_fault, " is empty",
       {kChecksumError, {"dump"}, Flash::kOld, Record::kOld},
       {kChecksumError, {"dump"}, Flash::kOld, Record::kOld}},
      {"the unset script fails, then the write would fail", "", 40 * kBlock,
       [](Bench& bench, const std::string&) {
         bench.device.fail("mtd_unsetxenv2.bash");
         bench.device.fail("nandwrite");
       },
       "cannot remove the recorded checksum",
       {kWriteError, {"dump", "map", "digest", "unset"}, Flash::kOld, Record::kOld},
       {kWriteError, {"dump", "map", "digest", "unset"}, Flash::kOld, Record::kOld}},
      // The flash holds the image, but the read-back's digest is not the image's: nothing
      // short of all 32 characters is equal.
      {"the read-back's digest differs from the image's at its 17th character only", "",
       40 * kBlock, read_back_digest_changed_at(16), "reads back as",
       {kWriteError, kUnrecorded, Flash::kNew, Record::kAbsent},
       {kWriteError, kUnrecorded, Flash::kNew, Record::kAbsent}},
      {"the read-back's digest differs from the image's at its last character only", "",
       40 * kBlock, read_back_digest_changed_at(31), "reads back as",
       {kWriteError, kUnrecorded, Flash::kNew, Record::kAbsent},
       {kWriteError, kUnrecorded, Flash::kNew, Record::kAbsent}},
      // Written from the private copy: what happens to the package after it is verified
      // changes nothing.
      {"the image is swapped for another file during the erase", "", 40 * kBlock,
       [](Bench& bench, const std::string& image) {
         bench.add_tool("flash_erase", "#!/bin/bash\n" SIM_BIN_DIR "/flash_erase \"$@\"\n"
                                       "status=$?\nhead -c " + std::to_string(40 * kBlock) +
                                           " /dev/urandom >'" + image + "'\nexit $status\n");
       },
       "", {kNone, kWholeUpdate, Flash::kNew, Record::kNew},
       {kAlready, {"dump"}, Flash::kNew, Record::kNew}},
  };
  // clang-format on
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.what);
    Bench bench;
    bench.device.describe(kSmallBlocks, s.bad_blocks);
    const std::string old_image = bench.image_of(content_of(12 * kBlock, 1));
    bench.install(old_image);
    const std::string new_image = bench.image_of(content_of(s.image_size, 2));
    s.fault(bench, new_image);

    const Program_Result first = bench.run_with(new_image);
    const std::string summary = summary_line(first.err);
    if (*s.reason == '\0') {
      EXPECT_EQ(summary.rfind("updated: " + new_image + " (", 0), 0u) << first.err;
    } else {
      EXPECT_NE(summary.find(s.reason), std::string::npos) << first.err;
    }
    check(bench, s.first, first, old_image, new_image, old_image);

    bench.device.forget_commands();
    const std::string shown = s.first.record == Record::kOld   ? old_image
                              : s.first.record == Record::kNew ? new_image
                                                               : "";
    check(bench, s.rerun, bench.run_with(new_image), old_image, new_image, shown);
  }
}

TEST(FlashFaults, PartitionSmallerThanTheErasedRangeIsNeverErased) {
  Bench bench;
  const std::string old_image = bench.image(6, 1);
  bench.install(old_image);
  bench.device.describe("blocks=1000\n");
  bench.device.run_script("nandwrite -q -s 0 /dev/mtd5 " + bench.package.path() + "/" + old_image);
  bench.device.forget_commands();
  const std::string new_image = bench.image(4, 2);

  const Program_Result result = bench.run_with(new_image);
  EXPECT_EQ(summary_line(result.err).rfind("not written: /dev/mtd5 has 1000 eraseblocks", 0), 0u)
      << result.err;
  check(bench, {kWriteError, kPreflight, Flash::kOld, Record::kOld}, result, old_image, new_image,
        old_image);
}

TEST(FlashFaults, TwoUpdatersStartedTogetherWriteOnce) {
  Bench bench;
  const std::string image = bench.image(64, 3);
  bench.write_manifest(image);
  Program_Result results[2];
  std::thread second([&bench, &results] {
    results[1] = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), bench.environment());
  });
  results[0] = run_program(MTD_UPDATE_PROGRAM, bench.package.path(), bench.environment());
  second.join();

  // Whichever came second waited, then found the first one's record.
  Lines outputs = {own_lines(results[0].out), own_lines(results[1].out)};
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (Lines{log_line(""), log_line(image) + kAlready}));
  EXPECT_EQ(bench.device.commands(), [&] {
    Lines expected = commands_of(image, 64 * 2048UL, kWholeUpdate);
    expected.emplace_back("mtd_dumpxenv2.bash");
    return expected;
  }());
  EXPECT_TRUE(bench.flash_of(image) == bench.contents[image]);
  EXPECT_EQ(bench.device.record(), image);
}

}  // namespace
