#include "device/mtd_firmware.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/package_signature.h"
#include "package/update_file.h"
#include "tests/sim_device.h"

namespace {

using Lines = std::vector<std::string>;

// Each test gets a fresh simulated device, seen by the commands this process runs.
class MtdFirmwareTest : public testing::Test {
 protected:
  Sim_Device device_;
  Scratch_Folder package_;
  const Sim_Device_Session session_{device_, package_};

  [[nodiscard]] std::string root() const { return device_.system_root(); }
};

// The record as the dump gives it, and why it could not be read ("" when it could).
struct Record {
  std::string text;
  std::string problem;
};

Record read_record() {
  Record record{"left over", ""};
  record.problem = get_mtd_firmware_checksum(&record.text).sentence();
  return record;
}

Record record_in(const std::string& printed) {
  Record record{"left over", ""};
  record.problem = recorded_checksum(printed, &record.text).sentence();
  return record;
}

// The recorded version; nothing when it cannot be read.
std::optional<std::string> read_version() {
  std::string version;
  if (get_mtd_firmware_version(&version)) return std::nullopt;
  return version;
}

std::optional<std::string> version_in(const std::string& dump) {
  std::string version;
  if (recorded_version(dump, &version)) return std::nullopt;
  return version;
}

// How erasing and writing went: why not ("" when both tools succeeded), and the eraseblocks
// the tools named as failing.
struct Write_Result {
  std::string problem;
  std::vector<std::uint64_t> failed_blocks;
};

Write_Result write_flash(const Image_File& image, const Progress_Console& console) {
  Write_Result result;
  result.problem = write_mtd_firmware(image, console, &result.failed_blocks).sentence();
  return result;
}

// The read-back's digest, or why there is none.
std::string read_back_md5(std::uint64_t length, const Progress_Console& console) {
  std::string digest;
  if (const Problem none = read_mtd_firmware_md5(length, console, &digest)) {
    return "no digest: " + none.sentence();
  }
  return digest;
}

std::string read_back_sha256(std::uint64_t length, const Progress_Console& console) {
  std::string digest;
  if (const Problem none = read_mtd_firmware_sha256(length, console, &digest)) {
    return "no digest: " + none.sentence();
  }
  return digest;
}

const std::string kEraseFailed = "flash_erase failed on /dev/mtd5";
const std::string kWriteFailed = "nandwrite failed on /dev/mtd5";

TEST_F(MtdFirmwareTest, RecordedChecksumIsTheLastWordOfTheDump) {
  EXPECT_EQ(read_record().text, "");
  EXPECT_EQ(device_.commands(), Lines{"mtd_dumpxenv2.bash"});
  for (const char* value : {"pkg/0123abcd", "'$x;y'"}) {
    device_.set_record(value);
    EXPECT_EQ(read_record().text, value);
  }

  // The device's dump prints no value holding white space; another dump might.
  struct Case {
    const char* dump;
    const char* checksum;
  };
  // clang-format off
  const Case cases[] = {
      {"checksum value   \n", "value"},         // blanks after the value
      {"checksum value\n\n", "value"},          // a line break after it
      {"checksum first second\n", "second"},    // the last word of the line
  };
  // clang-format on
  const Scratch_Folder tools;
  setenv("PATH", (tools.path() + ":" + session_.outer_path()).c_str(), 1);
  for (const Case& c : cases) {
    tools.write("dump", c.dump);
    chmod(tools.write("mtd_dumpxenv2.bash", "#!/bin/sh\ncat '" + tools.path() + "/dump'\n").c_str(),
          0755);
    EXPECT_EQ(read_record().text, c.checksum) << c.dump;
  }
}

// The dump's own status counts, not grep's: a dump that fails records nothing, whatever it
// printed, and the problem says how it ended.
TEST_F(MtdFirmwareTest, ADumpThatFailsRecordsNothingAndSaysHowItEnded) {
  device_.set_record("img/0123");
  device_.fail("mtd_dumpxenv2.bash", 3);
  const Record failed = read_record();
  EXPECT_EQ(failed.text, "");
  EXPECT_EQ(failed.problem, "mtd_dumpxenv2.bash exited 3");
  EXPECT_EQ(device_.commands(), Lines{"mtd_dumpxenv2.bash"});

  struct Case {
    const char* what;
    const char* script;  // the dump's body
    const char* checksum;
    const char* problem;  // "" for none
  };
  // clang-format off
  const Case cases[] = {
      {"printed a record, then failed", "echo checksum img/0123\nexit 1\n", "", "mtd_dumpxenv2.bash exited 1"},
      {"killed", "echo checksum img/0123\nkill -9 $$\n", "", "mtd_dumpxenv2.bash exited 137"},
      {"no line holds checksum", "echo bootdelay=3\n", "", ""},
      {"nothing at all", "", "", ""},
      {"no line break after the value", "printf 'checksum img/0123'\n", "img/0123", ""},
      {"a last line like a status", "echo checksum img/0123\necho 0\nexit 1\n", "",
       "mtd_dumpxenv2.bash exited 1"},
  };
  // clang-format on
  const Scratch_Folder tools;
  setenv("PATH", (tools.path() + ":" + session_.outer_path()).c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chmod(tools.write("mtd_dumpxenv2.bash", std::string("#!/bin/sh\n") + c.script).c_str(), 0755);
    const Record recorded = read_record();
    EXPECT_EQ(recorded.text, c.checksum);
    EXPECT_EQ(recorded.problem, c.problem);
  }
  // Not there at all: the shell's own status for a command it cannot find.
  setenv("PATH", session_.outer_path().c_str(), 1);
  EXPECT_EQ(read_record().problem, "mtd_dumpxenv2.bash exited 127");
}

TEST_F(MtdFirmwareTest, EveryDumpLineHoldingChecksumCountsAndTheLastOneWins) {
  // The device's dump puts the variable last, so another one that sorts after it and whose
  // name holds "checksum" does not hide it.
  ASSERT_EQ(set_mtd_firmware_checksum("abc").sentence(), "");
  device_.run_script("mtd_setxenv2str.bash zz_checksum_old xyz");
  EXPECT_EQ(read_record().text, "abc");
  // A dump that prints such a line after the variable's loses the value to it.
  const Scratch_Folder tools;
  chmod(
      tools.write("mtd_dumpxenv2.bash", "#!/bin/sh\necho checksum abc\necho zz_checksum_old xyz\n")
          .c_str(),
      0755);
  setenv("PATH", (tools.path() + ":" + session_.outer_path()).c_str(), 1);
  EXPECT_EQ(read_record().text, "xyz");
}

TEST_F(MtdFirmwareTest, ALineJoiningNameAndValueYieldsTheWholeJoinedWord) {
  // The device's dump always puts a blank after the name; another dump might not.
  const Scratch_Folder tools;
  chmod(tools.write("mtd_dumpxenv2.bash", "#!/bin/sh\necho bootdelay=3\necho checksum=img/0123\n")
            .c_str(),
        0755);
  setenv("PATH", (tools.path() + ":" + session_.outer_path()).c_str(), 1);
  EXPECT_EQ(read_record().text, "checksum=img/0123");
}

TEST_F(MtdFirmwareTest, SetRecordsAndEmptyValueRunsTheUnsetScript) {
  EXPECT_EQ(set_mtd_firmware_checksum("img/0123").sentence(), "");
  EXPECT_EQ(device_.record(), "img/0123");
  EXPECT_EQ(set_mtd_firmware_checksum("").sentence(), "");
  EXPECT_FALSE(device_.has_record());
  EXPECT_EQ(set_mtd_firmware_checksum("dir with blank/x;$(y)").sentence(), "");
  EXPECT_EQ(device_.record(), "dir with blank/x;$(y)");
  EXPECT_EQ(device_.commands(),
            (Lines{"mtd_setxenv2str.bash checksum img/0123", "mtd_unsetxenv2.bash checksum",
                   "mtd_setxenv2str.bash checksum dir\\ with\\ blank/x\\;\\$\\(y\\)"}));

  device_.fail("mtd_unsetxenv2.bash");
  device_.fail("mtd_setxenv2str.bash");
  EXPECT_EQ(set_mtd_firmware_checksum("").sentence(), "mtd_unsetxenv2.bash checksum failed");
  EXPECT_EQ(set_mtd_firmware_checksum("abc").sentence(), "mtd_setxenv2str.bash checksum failed");
  EXPECT_EQ(device_.record(), "dir with blank/x;$(y)");
}

TEST_F(MtdFirmwareTest, RecordedVersionIsReadExactlyAndAFailedReadIsNoneOfIt) {
  EXPECT_EQ(read_version(), "");
  EXPECT_EQ(set_mtd_firmware_version("7").sentence(), "");
  device_.set_record("img/0123");
  EXPECT_EQ(read_version(), "7");
  EXPECT_EQ(device_.commands(),
            (Lines{"mtd_dumpxenv2.bash firmware_version", "mtd_setxenv2str.bash firmware_version 7",
                   "mtd_dumpxenv2.bash firmware_version"}));
  // A store that cannot be read must never pass for a device without a version: that would
  // let any older signed release back on.
  device_.fail("mtd_dumpxenv2.bash");
  EXPECT_EQ(read_version(), std::nullopt);
  device_.clear_faults();
  device_.run_script("mtd_setxenv2str.bash firmware_version $'7\\n1'");
  EXPECT_EQ(read_version(), std::nullopt);
}

// What the dump's pipeline printed: the lines holding "checksum", then the dump's status.
TEST(RecordedChecksum, TheLastWordOnlyWhenTheDumpSucceeded) {
  struct Case {
    const char* printed;
    const char* text;
    const char* problem;  // "" for none
  };
  // clang-format off
  const Case cases[] = {
      {"0\n", "", ""},
      {"checksum img/0123\n0\n", "img/0123", ""},
      {"checksum_prev old\nchecksum img/0123\n0\n", "img/0123", ""},
      {"checksum img/0123\n1\n", "", "mtd_dumpxenv2.bash exited 1"},
      {"127\n", "", "mtd_dumpxenv2.bash exited 127"},
      {"checksum img/0123\n0", "", "mtd_dumpxenv2.bash could not be run"},
      {"", "", "mtd_dumpxenv2.bash could not be run"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Record recorded = record_in(c.printed);
    EXPECT_EQ(recorded.text, c.text) << c.printed;
    EXPECT_EQ(recorded.problem, c.problem) << c.printed;
  }
}

// A device's own dump may print every variable, whatever it is asked for, in either of
// the common forms; the version is the one word after the name on the one line that names it.
TEST(RecordedVersion, TheOneWordAfterTheNameOnTheOneLineThatNamesIt) {
  struct Case {
    const char* dump;
    std::optional<std::string> version;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"firmware_version 5\n", "5"},
      {"bootdelay 3\nchecksum img/0123\nfirmware_version 5\nserial 42\n", "5"},
      {"bootdelay = 3\nfirmware_version = 5\n", "5"},
      {"bootdelay=3\nfirmware_version=5\n", "5"},
      {"firmware_version\t5 \r\n", "5"},
      {"bootdelay 3\nfirmware_versions 9\nold_firmware_version 9\n", ""},
      // Two lines name it: which one the store means cannot be told.
      {"firmware_version 5\nfirmware_version 4\n", std::nullopt},
      {"firmware_version 5\nfirmware_version=5\n", std::nullopt},
      // A value holding white space, or none, is no recorded version.
      {"firmware_version 5 6\n", std::nullopt},
      {"firmware_version = 5 6\n", std::nullopt},
      {"firmware_version\n", std::nullopt},
      {"firmware_version =\n", std::nullopt},
      {"firmware_version   \n", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(version_in(c.dump), c.version) << c.dump;
}

// The image at `path` in the package, opened as an update opens it.
Image_File open_image(const std::string& path) {
  Image_File image;
  EXPECT_EQ(open_update_file(path, &image).sentence(), "") << path;
  return image;
}

TEST_F(MtdFirmwareTest, WriteErasesThenWritesAndReadsBackEqual) {
  const std::string content = make_image(9);
  const std::string image = device_.write_image(package_, content);
  const Image_File file = open_image(image);
  // Grown after it was opened: only the size it was opened with is written.
  package_.write(image, content + make_image(3, 5));
  FILE* console = tmpfile();
  ASSERT_NE(console, nullptr);
  // The tools print a line per eraseblock; the console gets the phases' tenths instead.
  EXPECT_EQ(write_flash(file, {console, false}).problem, "");
  EXPECT_EQ(device_.commands(),
            (Lines{"flash_erase /dev/mtd5 0 1784",
                   "nandwrite -m -s 0 --input-size=18432 /dev/mtd5 /proc/self/fd/N"}));
  EXPECT_EQ(device_.read_flash(content.size() + 2048), content + std::string(2048, '\xff'));

  device_.forget_commands();
  EXPECT_EQ(read_back_md5(content.size(), {console, false}), get_file_basename(image));
  rewind(console);
  std::string shown;
  for (int c = fgetc(console); c != EOF; c = fgetc(console)) shown += static_cast<char>(c);
  fclose(console);
  std::string expected;
  for (int tenth = 0; tenth <= 100; tenth += 10) {
    expected += "erase: " + std::to_string(tenth) + "%\n";
  }
  // 18432 bytes in 8192-byte eraseblocks: nandwrite's lines begin them at 0, 44% and 88%.
  expected += "write: 0%\nwrite: 40%\nwrite: 80%\nwrite: 100%\n";
  // The read-back's steps are the pieces the pipe happens to give: only its ends are fixed.
  const std::size_t read_back = shown.find("read-back: ");
  EXPECT_EQ(shown.substr(0, read_back), expected);
  EXPECT_EQ(shown.substr(read_back, 14), "read-back: 0%\n");
  EXPECT_EQ(shown.substr(shown.size() - 16), "read-back: 100%\n");
  EXPECT_EQ(device_.commands(),
            Lines{"nanddump -q --bb=skipbad --omitoob -s 0 -l 18432 /dev/mtd5"});
  EXPECT_NE(read_back_md5(content.size() - 2048, {}), get_file_basename(image));
  Image_File written;
  ASSERT_EQ(seal_bytes(content, &written).sentence(), "");
  std::string sha256;
  ASSERT_EQ(get_image_sha256(written, &sha256).sentence(), "");
  EXPECT_EQ(read_back_sha256(content.size(), {}), sha256);
  EXPECT_EQ(sha256.size(), 64U);
}

TEST(FlashToolLines, TheLinesForEachEraseblockAreToldFromAllOthers) {
  // clang-format off
  EXPECT_TRUE(is_erase_line("Erasing 128 Kibyte @ 1a0000 -- 12 % complete "));
  EXPECT_TRUE(is_erase_line("flash_erase: Skipping bad block at 001a0000"));
  EXPECT_FALSE(is_erase_line("flash_erase: error!: /dev/mtd5: MTD Erase failure"));
  EXPECT_FALSE(is_erase_line("libmtd: error!: MEMERASE64 ioctl failed for eraseblock 7 (mtd5)"));
  EXPECT_FALSE(is_erase_line("Erasing failed write from 0x004000 to 0x005fff"));
  EXPECT_FALSE(is_erase_line(""));
  EXPECT_EQ(written_block_offset("Writing data to block 0 at offset 0x0"), 0U);
  EXPECT_EQ(written_block_offset("Writing data to block 0 at offset 0"), 0U);  // printf's %#llx of 0
  EXPECT_EQ(written_block_offset("Writing data to block 13 at offset 0x1a000"), 0x1a000U);
  EXPECT_EQ(written_block_offset("Writing data to block 13 at offset 0x1a000 "), std::nullopt);
  EXPECT_EQ(written_block_offset("Writing data to block 13 at offset "), std::nullopt);
  EXPECT_EQ(written_block_offset("Writing data to block 13"), std::nullopt);
  EXPECT_EQ(written_block_offset("libmtd: error!: MEMWRITE ioctl failed for eraseblock 7 (mtd5)"), std::nullopt);
  EXPECT_EQ(written_block_offset("Bad block at 1a000, 1 block(s) from 1a000 will be skipped"), std::nullopt);
  // clang-format on
}

TEST_F(MtdFirmwareTest, FlashThatCannotBeReadReadsBackAsNoData) {
  // The digest of no data: only an empty image has it, and an empty image is never written.
  device_.fail("nanddump");
  EXPECT_EQ(read_back_md5(2048, {}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(check_firmware_fits(0, root()).sentence(), "image is empty");
}

TEST_F(MtdFirmwareTest, ImageMustFitTheDescribedPartition) {
  // The sim's chip: 2 KiB pages, 8 KiB eraseblocks, 2048 of them.
  EXPECT_EQ(check_firmware_fits(2048, root()).sentence(), "");
  EXPECT_EQ(check_firmware_fits(1784 * 8192ULL, root()).sentence(), "");
  EXPECT_EQ(check_firmware_fits(0, root()).sentence(), "image is empty");
  EXPECT_EQ(check_firmware_fits(2049, root()).sentence(),
            "image is 2049 bytes, not a whole number of 2048-byte pages");
  EXPECT_NE(check_firmware_fits(1784 * 8192ULL + 2048, root()).sentence(), "");

  // Block 1900 lies past the erased range: only block 3 takes room from the image.
  device_.describe("blocks=2048\n", "3 1900\n");
  EXPECT_EQ(check_firmware_fits(1783 * 8192ULL, root()).sentence(), "");
  EXPECT_EQ(check_firmware_fits(1783 * 8192ULL + 2048, root()).sentence(),
            "image is 14608384 bytes, more than the 14606336 bytes of the 1784 erased "
            "eraseblocks with 1 bad (mtdinfo's eraseblock map)");

  device_.describe("blocks=1000\n");
  device_.forget_commands();
  EXPECT_EQ(check_firmware_fits(2048, root()).sentence(),
            "/dev/mtd5 has 1000 eraseblocks, fewer than the 1784 the update erases");
  EXPECT_EQ(device_.commands(), Lines{"mtdinfo /dev/mtd5 -M"}) << "the check asks mtdinfo alone";

  // Where the kernel does not describe the partition, the tools decide.
  device_.run_script(R"(touch "$MTD_SIM_DIR/no-device"; nanddump -q /dev/mtd5 || true)");
  device_.forget_commands();
  EXPECT_EQ(check_firmware_fits(2049, root()).sentence(), "");
  EXPECT_EQ(check_firmware_fits(0, root()).sentence(), "image is empty");
  EXPECT_TRUE(device_.commands().empty()) << "nothing to count bad blocks of";
}

// Where `tool` is first found in `path`'s folders.
std::string found_on(const std::string& path, const std::string& tool) {
  std::istringstream entries(path);
  for (std::string folder; std::getline(entries, folder, ':');) {
    std::string file = folder;
    file += "/";
    file += tool;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return "/nonexistent/" + tool;
}

TEST_F(MtdFirmwareTest, EveryToolAnUpdateStartsMustBeAnExecutableFileOnThePath) {
  const char* search_path = std::getenv("PATH");
  ASSERT_NE(search_path, nullptr);
  const std::string path = search_path;
  EXPECT_EQ(missing_tool(path, root()).sentence(), "");
  const char* tools[] = {"mtd_dumpxenv2.bash",   "grep",        "md5sum",    "cut",
                         "mtd_unsetxenv2.bash",  "flash_erase", "nandwrite", "nanddump",
                         "mtd_setxenv2str.bash", "mtdinfo"};
  // Stand-ins that are no command: a file that is not executable, and a folder.
  const Scratch_Folder broken;
  for (const char* tool : tools) {
    broken.write(std::string("plain/") + tool, "#!/bin/sh\n");
    broken.write(std::string("folder/") + tool + "/inside", "");
  }
  const std::string stand_ins = broken.path() + "/plain:" + broken.path() + "/folder:relative:";
  for (const char* tool : tools) {
    // A folder of links to every other tool: the path holds all of them but this one.
    const Scratch_Folder others;
    for (const char* other : tools) {
      if (other != tool) {
        ASSERT_EQ(symlink(found_on(path, other).c_str(), (others.path() + "/" + other).c_str()), 0);
      }
    }
    EXPECT_EQ(missing_tool(stand_ins + others.path(), root()).sentence(),
              std::string(tool) + " is not an executable file on PATH");
    ASSERT_EQ(symlink(found_on(path, tool).c_str(), (others.path() + "/" + tool).c_str()), 0);
    EXPECT_EQ(missing_tool(stand_ins + others.path(), root()).sentence(), "");
  }
  // mtdinfo counts bad blocks only where the kernel describes the partition.
  device_.run_script(R"(touch "$MTD_SIM_DIR/no-device"; nanddump -q /dev/mtd5 || true)");
  const Scratch_Folder without_mtdinfo;
  for (const char* tool : tools) {
    const std::string name = tool;
    if (name != "mtdinfo") {
      const std::string link = without_mtdinfo.path() + "/" + tool;
      ASSERT_EQ(symlink(found_on(path, tool).c_str(), link.c_str()), 0);
    }
  }
  EXPECT_EQ(missing_tool(without_mtdinfo.path(), root()).sentence(), "");
}
// The tools go on past a block that fails, and then succeed: the blocks libmtd named come
// back, each once, and what the tools said still reaches standard error.
TEST_F(MtdFirmwareTest, TheBlocksTheToolsNameAsFailingComeBack) {
  const Image_File file = open_image(device_.write_image(package_, make_image(16)));
  const Write_Result clean = write_flash(file, {});
  EXPECT_EQ(clean.problem, "");
  EXPECT_TRUE(clean.failed_blocks.empty());

  // Eraseblock 5 refuses to erase; page 9, in eraseblock 2 of four pages, to program.
  device_.run_script(R"(echo 5 >"$MTD_SIM_DIR/erase-fail"; echo 9 >"$MTD_SIM_DIR/program-fail")");
  testing::internal::CaptureStderr();
  const Write_Result faulty = write_flash(file, {});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(faulty.problem, "");
  EXPECT_EQ(faulty.failed_blocks, (std::vector<std::uint64_t>{5, 2}));
  EXPECT_NE(said.find("MEMERASE64 ioctl failed for eraseblock 5 (mtd5)"), std::string::npos)
      << said;
  EXPECT_NE(said.find("MEMWRITE ioctl failed for eraseblock 2 (mtd5)"), std::string::npos) << said;

  // A failing tool that names no block.
  device_.fail("nandwrite");
  const Write_Result failed = write_flash(file, {});
  EXPECT_EQ(failed.problem, kWriteFailed);
  EXPECT_EQ(failed.failed_blocks, std::vector<std::uint64_t>{5});
}

TEST_F(MtdFirmwareTest, FailedEraseRunsNoWrite) {
  device_.fail("flash_erase");
  EXPECT_EQ(write_flash(open_image(device_.write_image(package_, make_image(1))), {}).problem,
            kEraseFailed);
  EXPECT_EQ(device_.commands(), Lines{"flash_erase /dev/mtd5 0 1784"});
}

TEST_F(MtdFirmwareTest, FailedOrRefusedWriteIsReported) {
  device_.fail("nandwrite", 3);
  EXPECT_EQ(write_flash(open_image(device_.write_image(package_, make_image(1))), {}).problem,
            kWriteFailed);
  device_.clear_faults();
  // Not page-aligned: the tool refuses it after the erase.
  EXPECT_EQ(write_flash(open_image(device_.write_image(package_, "short image")), {}).problem,
            kWriteFailed);
  // Shorter than its verified size by the time it is written.
  const std::string image = device_.write_image(package_, make_image(2));
  const Image_File file = open_image(image);
  ASSERT_EQ(truncate((package_.path() + "/" + image).c_str(), 2048), 0);
  EXPECT_EQ(write_flash(file, {}).problem, kWriteFailed);
  EXPECT_EQ(device_.commands().size(), 6u);
}

}  // namespace
