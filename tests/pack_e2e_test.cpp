// The installed mtd-update-pack: a package it makes is one the installed mtd-update writes to
// the simulated device, and what it refuses leaves the folder as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/sim_device.h"
#include "tests/update_bench.h"

namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

// What a file holds, short enough to read in a failure message.
std::string summary(const std::string& content) {
  return std::to_string(content.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>()(content));
}

// Every file under `folder` with a summary of its content; "(none)" when the folder does
// not exist.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  if (!fs::exists(folder)) return {{"(none)", ""}};
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    files[name] = entry.is_regular_file() ? summary(read_whole_file(entry.path().string()))
                                          : "(not a file)";
  }
  return files;
}

std::string manifest_naming(const std::string& digest) {
  return "<manifest><checksum>" + digest + "</checksum></manifest>\n";
}

// The MD5 digest of `content`, as md5sum tells it.
std::string digest_of(const Sim_Device& device, const std::string& content) {
  const Scratch_Folder aside;
  return device.write_image(aside, content);
}

// A work folder for images and packages.
class Workbench {
 public:
  Program_Result pack(const Arguments& arguments,
                      const std::map<std::string, std::string>& environment = {}) const {
    Arguments command{MTD_UPDATE_PACK_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, work.path(), environment);
  }

  std::string path(const std::string& name) const { return work.path() + "/" + name; }

  // A folder of tools that stand first on PATH for one run, each in front of the real one.
  std::map<std::string, std::string> with_tools(const std::map<std::string, std::string>& tools) const {
    for (const auto& [name, script] : tools) {
      const std::string wrapper = work.write("tools/" + name, "#!/bin/sh\n" + script);
      chmod(wrapper.c_str(), 0755);
    }
    const char* inherited = std::getenv("PATH");
    return {{"PATH", work.path() + "/tools:" + (inherited != nullptr ? inherited : "/usr/bin:/bin")}};
  }

  Scratch_Folder work;
};

TEST(PackEndToEnd, PackagesItMakesUpdateTheDeviceAndReadBackEqual) {
  const std::string three_pages_and_a_bit = make_image(4, 3).substr(0, 3 * 2048 + 100);
  const std::string padded = three_pages_and_a_bit + std::string(2048 - 100, '\xff');
  struct Case {
    const char* what;
    std::string image;
    Arguments options;
    std::string copy;
  };
  const Case cases[] = {
      {"no options: copied as it is", make_image(5, 7), {}, make_image(5, 7)},
      {"padded to whole pages with 0xFF", three_pages_and_a_bit, {"--page-size", "2048"}, padded},
      {"whole pages need no padding", make_image(4, 8), {"--page-size", "2048"}, make_image(4, 8)},
      {"an odd length stays without --page-size", three_pages_and_a_bit, {"--erase-size", "8192"},
       three_pages_and_a_bit},
      // 1784 eraseblocks of 4 bytes: exactly the largest image allowed.
      {"exactly 1784 eraseblocks fit", make_image(4, 9).substr(0, 1784 * 4UL),
       {"--page-size", "4", "--erase-size", "4"}, make_image(4, 9).substr(0, 1784 * 4UL)},
      {"leading zeros are decimal, not octal", three_pages_and_a_bit,
       {"--page-size", "02048", "--erase-size", "0131072"}, padded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const Sim_Device device;
    bench.work.write("image.bin", c.image);
    const std::string digest = digest_of(device, c.copy);
    Arguments arguments = c.options;
    arguments.insert(arguments.end(), {"image.bin", "package"});

    const Program_Result packed = bench.pack(arguments);

    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    EXPECT_NE(packed.out.find("package/" + digest), std::string::npos) << packed.out;
    EXPECT_NE(packed.out.find("package/manifest.xml"), std::string::npos) << packed.out;
    const std::map<std::string, std::string> package{
        {"manifest.xml", summary(manifest_naming(digest))}, {digest, summary(c.copy)}};
    EXPECT_EQ(snapshot(bench.path("package")), package);

    // The device's pages are 2048 bytes; the updater refuses a copy of any other length.
    if (c.copy.size() % 2048 != 0) continue;
    const Program_Result updated =
        run_program(MTD_UPDATE_PROGRAM, bench.path("package"), device.environment());
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(own_lines(updated.out), log_line(""));
    EXPECT_EQ(device.record(), digest);
    EXPECT_EQ(device.read_flash(c.copy.size()), c.copy);
  }
}

TEST(PackEndToEnd, MakingTheSamePackageAgainIsFine) {
  const Workbench bench;
  bench.work.write("image.bin", make_image(2, 4));
  const Program_Result first = bench.pack({"image.bin", "package"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto made = snapshot(bench.path("package"));

  const Program_Result second = bench.pack({"image.bin", "package/"});

  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(snapshot(bench.path("package")), made);
}

// Whatever cuts the packing short, a folder with a manifest holds the whole image: the copy
// is made and flushed under a temporary name before anything names it.
TEST(PackEndToEnd, TheManifestAppearsOnlyOnceTheImageIsCompleteAndFlushed) {
  const Workbench bench;
  const std::string image = make_image(4, 6).substr(0, 3 * 2048 + 10);
  const std::string copy = image + std::string(2048 - 10, '\xff');
  const std::string digest = digest_of(Sim_Device(), copy);
  bench.work.write("image.bin", image);
  const std::string real_sync = fs::exists("/usr/bin/sync") ? "/usr/bin/sync" : "/bin/sync";
  // Notes what the folder holds, name and size, each time the data is flushed.
  const auto environment = bench.with_tools(
      {{"sync", "for f in \"$PACK_FOLDER\"/* \"$PACK_FOLDER\"/.[!.]*; do\n"
                "  [ -e \"$f\" ] && printf '%s:%s ' \"${f##*/}\" \"$(wc -c <\"$f\")\"\n"
                "done >>\"$PACK_FOLDER.flushes\"\n"
                "echo >>\"$PACK_FOLDER.flushes\"\n"
                "exec " + real_sync + " \"$@\"\n"}});
  auto with_folder = environment;
  with_folder["PACK_FOLDER"] = bench.path("package");

  const Program_Result packed = bench.pack({"--page-size", "2048", "image.bin", "package"}, with_folder);

  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string manifest_size = std::to_string(manifest_naming(digest).size());
  EXPECT_EQ(read_whole_file(bench.path("package.flushes")),
            ".mtd-update-pack.image:8192 \n" +
                digest + ":8192 .mtd-update-pack.manifest:" + manifest_size + " \n" +
                digest + ":8192 manifest.xml:" + manifest_size + " \n");
}

TEST(PackEndToEnd, PackingCutOffLeavesNoManifestAndTheNextRunCompletesIt) {
  struct Case {
    const char* what;
    const char* tool;
    std::string script;
  };
  const std::string kill_packer = "kill -KILL \"$PPID\"; exit 1\n";
  const Case cases[] = {
      {"mid-copy", "cat",
       "if [ \"$1\" = image.bin ]; then head -c 5000 image.bin; " + kill_packer + "fi\n"
       "exec /bin/cat \"$@\"\n"},
      {"before the first flush", "sync", kill_packer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    const std::string image = make_image(6, 2);
    bench.work.write("image.bin", image);
    const std::string digest = digest_of(Sim_Device(), image);

    const Program_Result cut = bench.pack({"image.bin", "package"}, bench.with_tools({{c.tool, c.script}}));

    EXPECT_EQ(cut.status, 128 + 9);
    EXPECT_FALSE(file_exists(bench.path("package/manifest.xml")));
    EXPECT_FALSE(file_exists(bench.path("package/" + digest)));

    const Program_Result again = bench.pack({"image.bin", "package"});
    EXPECT_EQ(again.status, 0) << again.err;
    const std::map<std::string, std::string> package{
        {"manifest.xml", summary(manifest_naming(digest))}, {digest, summary(image)}};
    EXPECT_EQ(snapshot(bench.path("package")), package);
  }
}

TEST(PackEndToEnd, RefusalsSayWhyAndLeaveTheFolderAsItWas) {
  struct Case {
    const char* what;
    Arguments arguments;
    int status;
    std::string message;
  };
  const std::string kOtherDigest = "0f343b0931126a20f133d67c2b018a3b";
  const std::string usage = "Try 'mtd-update-pack --help'.\n";
  const std::string not_a_number = "' is not a positive decimal integer\n" + usage;
  const Case cases[] = {
      {"missing image", {"missing.bin", "package"}, 1, "mtd-update-pack: missing.bin: no such file\n"},
      {"folder as image", {"a-folder", "package"}, 1, "mtd-update-pack: a-folder: not a regular file\n"},
      {"FIFO as image", {"fifo", "package"}, 1, "mtd-update-pack: fifo: not a regular file\n"},
      {"empty image", {"empty.bin", "package"}, 1,
       "mtd-update-pack: empty.bin: empty; the updater never writes an empty image\n"},
      {"page size 0", {"--page-size", "0", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '0" + not_a_number},
      {"page size -1", {"--page-size", "-1", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '-1" + not_a_number},
      {"page size abc", {"--page-size", "abc", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: 'abc" + not_a_number},
      {"page size 12k", {"--page-size", "12k", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '12k" + not_a_number},
      {"empty page size", {"--page-size", "", "image.bin", "package"}, 2,
       "mtd-update-pack: --page-size: '" + not_a_number},
      {"erase size 000", {"--erase-size", "000", "image.bin", "package"}, 2,
       "mtd-update-pack: --erase-size: '000" + not_a_number},
      {"erase size 1.5", {"--erase-size", "1.5", "image.bin", "package"}, 2,
       "mtd-update-pack: --erase-size: '1.5" + not_a_number},
      {"erase size beyond the shell's numbers", {"--erase-size", "99999999999999999999", "image.bin", "package"},
       2, "mtd-update-pack: --erase-size: '99999999999999999999' is too large\n" + usage},
      {"eraseblock not whole pages", {"--page-size", "2048", "--erase-size", "3000", "image.bin", "package"}, 2,
       "mtd-update-pack: an eraseblock of 3000 bytes is not a whole number of 2048-byte pages\n" + usage},
      {"larger than 1784 eraseblocks", {"--erase-size", "2", "image.bin", "package"}, 1,
       "mtd-update-pack: image.bin: 6144 bytes do not fit in 1784 eraseblocks of 2 bytes (3568 bytes)\n"},
      {"larger than 1784 eraseblocks once padded", {"--page-size", "4", "--erase-size", "4", "large.bin", "package"},
       1, "mtd-update-pack: large.bin: 7140 bytes (padded from 7137) do not fit in 1784 eraseblocks of 4 bytes "
          "(7136 bytes)\n"},
      {"folder under a regular file", {"image.bin", "image.bin/package"}, 1,
       "mtd-update-pack: image.bin/package: cannot create the folder\n"},
      {"folder is a regular file", {"image.bin", "empty.bin"}, 1, "mtd-update-pack: empty.bin: not a folder\n"},
      {"folder holds another package", {"image.bin", "other-package"}, 1,
       "mtd-update-pack: other-package already holds another package: its manifest.xml names " +
           kOtherDigest + ", not "},
      {"no arguments", {}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"no folder", {"image.bin"}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"three operands", {"image.bin", "package", "more"}, 2, "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"unknown option", {"--pagesize", "2048", "image.bin", "package"}, 2,
       "mtd-update-pack: unknown option '--pagesize'\n" + usage},
      {"option without its number", {"image.bin", "package", "--page-size"}, 2,
       "mtd-update-pack: needs an IMAGE and a FOLDER\n" + usage},
      {"number missing at the end", {"--erase-size"}, 2, "mtd-update-pack: --erase-size needs a number\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Workbench bench;
    bench.work.write("image.bin", make_image(3, 1));
    bench.work.write("large.bin", std::string(7137, 'x'));
    bench.work.write("empty.bin", "");
    bench.work.write("a-folder/file", "x");
    ASSERT_EQ(mkfifo(bench.path("fifo").c_str(), 0644), 0);
    bench.work.write("other-package/manifest.xml", manifest_naming(kOtherDigest));
    bench.work.write("other-package/" + kOtherDigest, "another image");
    const auto before = snapshot(bench.work.path());

    const Program_Result refused = bench.pack(c.arguments);

    EXPECT_EQ(refused.status, c.status);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(snapshot(bench.work.path()), before);
  }
}

// Root reads any file whatever its mode, so as root the packer runs without the
// capabilities that let it.
TEST(PackEndToEnd, AnUnreadableImageIsRefused) {
  const Workbench bench;
  bench.work.write("image.bin", make_image(1, 1));
  chmod(bench.path("image.bin").c_str(), 0);
  Arguments command{MTD_UPDATE_PACK_PROGRAM, "image.bin", "package"};
  if (geteuid() == 0) {
    const Arguments without_reading_all{"setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
    Arguments can_drop = without_reading_all;
    can_drop.push_back("true");
    if (run_command(can_drop, bench.work.path(), {}).status != 0) {
      GTEST_SKIP() << "root, and setpriv cannot drop its capabilities";
    }
    command.insert(command.begin(), without_reading_all.begin(), without_reading_all.end());
  }

  const Program_Result refused = run_command(command, bench.work.path(), {});

  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mtd-update-pack: image.bin: cannot be read\n");
  EXPECT_FALSE(file_exists(bench.path("package")));
}

TEST(PackEndToEnd, HelpAndVersion) {
  const Workbench bench;
  const Program_Result help = bench.pack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: mtd-update-pack [--page-size N] [--erase-size N] IMAGE FOLDER\n", 0), 0u);

  const Program_Result version = bench.pack({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "mtd-update-pack " MTD_UPDATE_VERSION "\n");
}

}  // namespace
