// The installed program against manifests it cannot use.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/xml_tree.h"
#include "tests/program_run.h"
#include "tests/repeated_text.h"
#include "tests/sim_device.h"
#include "tests/update_bench.h"

namespace {

const std::string kMissing = repeated_lines("missing manifest.xml!!!", 5);
const std::string kReadErrors = repeated_lines("read_xml error(manifest.xml)!!!", 3);

constexpr std::size_t kSizeBound = 64 * 1024UL;

// A usable manifest, brought to `size` bytes with white space after it.
std::string manifest_of_size(std::size_t size) {
  std::string xml = "<manifest><checksum>0123abc</checksum></manifest>";
  xml.resize(size, ' ');
  return xml;
}

// The summary line of a run that found no usable manifest in `package`.
std::string no_manifest_summary(const Scratch_Folder& package, const std::string& problem) {
  return "mtd-update: no usable manifest in " +
         std::filesystem::canonical(package.path()).string() + ": manifest.xml " + problem + "\n";
}

// The environment for a run under `timeout`, inside whatever wrapper the run already has
// (E2E_PROGRAM_WRAPPER is read from the program's environment), so that a program that
// blocks fails the test instead of hanging it.
std::map<std::string, std::string> bounded(std::map<std::string, std::string> environment) {
  const char* outer = std::getenv("E2E_PROGRAM_WRAPPER");
  environment["E2E_PROGRAM_WRAPPER"] =
      std::string("timeout --signal=KILL 300 ") + (outer != nullptr ? outer : "");
  return environment;
}

TEST(ManifestEndToEnd, UnusableManifestPrintsTheNoticeAndExits255) {
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no manifest.xml at all
    std::string out;
    // What the summary line says of manifest.xml.
    std::string problem;
  };
  const std::string no_text = "has no checksum text";
  const Case cases[] = {
      {"no file", std::nullopt, kReadErrors + kMissing, "is missing"},
      {"malformed", "<manifest><checksum>abc</checksum>", kReadErrors + kMissing,
       "is not well-formed XML"},
      {"nested 2000 deep", repeated("<manifest>", 2000), kReadErrors + kMissing,
       "is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements"},
      {"empty file", "", kMissing, no_text},
      {"white space only", " \n\t\n", kMissing, no_text},
      {"empty checksum", "<manifest><checksum></checksum></manifest>", kMissing, no_text},
      {"checksum as attribute", "<manifest checksum=\"abc\"/>", kMissing, no_text},
      {"checksum one level too deep", "<manifest><a><checksum>x</checksum></a></manifest>",
       kMissing, no_text},
      {"manifest in other letter case", "<MANIFEST><checksum>x</checksum></MANIFEST>", kMissing,
       no_text},
  };
  for (const Case& c : cases) {
    const Scratch_Folder package;
    if (c.manifest) package.write("manifest.xml", *c.manifest);
    const Program_Result result = run_program(MTD_UPDATE_PROGRAM, package.path(), {});
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, no_manifest_summary(package, c.problem)) << c.what;
    EXPECT_EQ(result.status, 255) << c.what;
  }
}

// A manifest.xml that cannot be read is reported as missing: the program neither blocks on
// it, nor reads it without bound, nor lets a deep document overflow its stack.
TEST(ManifestEndToEnd, UnreadableManifestPrintsTheReadErrorsAndExits255) {
  namespace fs = std::filesystem;
  using Make = std::function<void(const std::string& path)>;
  const auto content = [](const std::string& text) {
    return Make([text](const std::string& path) { std::ofstream(path) << text; });
  };
  struct Case {
    const char* what;
    Make make;
    std::string problem;
  };
  const std::string not_regular = "is not a regular file";
  const std::string too_large = "is larger than " + std::to_string(kSizeBound) + " bytes";
  const std::string too_deep =
      "is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements";
  // clang-format off
  const Case cases[] = {
      {"FIFO without a writer", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
       not_regular},
      {"directory", [](const std::string& path) { fs::create_directory(path); }, not_regular},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       not_regular},
      {"one byte past the size bound", content(manifest_of_size(kSizeBound + 1)), too_large},
      {"quote in a tag name, 35000 levels",
       content("<manifest><checksum>abc</checksum><a'>" + repeated("<a>", 35000)), too_large},
      {"quote in two tag names, 200000 levels",
       content("<x'>" + repeated("<a>", 200000) + "<y'>"), too_large},
      {"quote in a tag name, 21000 levels within the size bound",
       content("<manifest><checksum>abc</checksum><a'>" + repeated("<a>", 21000)), too_deep},
      {"quote in two tag names, 21000 levels within the size bound",
       content("<x'>" + repeated("<a>", 21000) + "<y'>"), too_deep},
  };
  // clang-format on
  for (const Case& c : cases) {
    const Scratch_Folder package;
    c.make(package.path() + "/manifest.xml");
    const Program_Result result = run_program(MTD_UPDATE_PROGRAM, package.path(), bounded({}));
    EXPECT_EQ(result.out, kReadErrors + kMissing) << c.what;
    EXPECT_EQ(result.err, no_manifest_summary(package, c.problem)) << c.what;
    EXPECT_EQ(result.status, 255) << c.what;
  }
}

// A usable manifest hands its text, white space and all, to the update; whatever that does,
// the exit status is 0.
TEST(ManifestEndToEnd, UsableManifestRunsTheUpdateAndExitsZero) {
  const std::string checksum_error = repeated_lines("update file checksum error!!!", 5);
  for (const char* checksum : {"0123abc", " \n ", "dir/name", "  0123abc  "}) {
    const Sim_Device device;
    const Scratch_Folder package;
    package.write("manifest.xml",
                  std::string("<manifest><checksum>") + checksum + "</checksum></manifest>");
    const Program_Result result =
        run_program(MTD_UPDATE_PROGRAM, package.path(), device.environment());
    EXPECT_EQ(result.out, "get_mtd_firmware_checksum()\n" + checksum_error) << checksum;
    EXPECT_EQ(result.status, 0) << checksum;
  }
}

TEST(ManifestEndToEnd, ManifestOfExactlyTheSizeBoundIsRead) {
  const Sim_Device device;
  const Scratch_Folder package;
  package.write("manifest.xml", manifest_of_size(kSizeBound));
  const Program_Result result =
      run_program(MTD_UPDATE_PROGRAM, package.path(), bounded(device.environment()));
  EXPECT_EQ(result.out,
            "get_mtd_firmware_checksum()\n" + repeated_lines("update file checksum error!!!", 5));
  EXPECT_EQ(result.status, 0);
}

// The deepest manifest the program accepts is read, and the whole update runs, on a 64 KiB
// stack; one level more is refused before the reader goes that deep.
TEST(ManifestEndToEnd, DeepestAcceptedManifestUpdatesOnA64KiBStack) {
  // A wrapper would get the limit, not the program: valgrind runs the program on a stack
  // of its own making, and qemu-user gives its guest at least 128 KiB whatever it is asked
  // for. The cross builds were measured by hand instead (see kMaxXmlDepth).
  if (std::getenv("E2E_PROGRAM_WRAPPER") != nullptr) {
    GTEST_SKIP() << "the stack limit would apply to the wrapper, not to the program";
  }
  // The soft limit only, so that the tools can take theirs back.
  const std::vector<std::string> small_stack = {"sh", "-c", "ulimit -S -s 64 && exec \"$0\"",
                                                MTD_UPDATE_PROGRAM};
  const auto manifest = [](const std::string& checksum, std::size_t depth) {
    return "<manifest><checksum>" + checksum + "</checksum>" + repeated("<a>", depth - 1) +
           repeated("</a>", depth - 1) + "</manifest>";
  };
  Bench bench;
  // The limit is the program's own: the device's tools get the stack back before they run
  // (the simulated ones run Python, which needs more than 64 KiB).
  for (const char* tool : {"mtd_dumpxenv2.bash", "mtd_setxenv2str.bash", "mtd_unsetxenv2.bash",
                           "flash_erase", "nandwrite", "nanddump"}) {
    bench.add_tool(tool, std::string("#!/bin/sh\nulimit -S -s \"$(ulimit -H -s)\"\nexec ") +
                             SIM_BIN_DIR + "/" + tool + " \"$@\"\n");
  }
  const std::string image = bench.image(2, 41);

  bench.package.write("manifest.xml", manifest(image, kMaxXmlDepth));
  Program_Result result = run_command(small_stack, bench.package.path(), bench.environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(own_lines(result.out), log_line("")) << result.err;
  EXPECT_EQ(bench.device.record(), image);
  EXPECT_TRUE(bench.flash_of(image) == bench.contents[image]);

  bench.package.write("manifest.xml", manifest("other", kMaxXmlDepth + 1));
  result = run_command(small_stack, bench.package.path(), bench.environment());
  EXPECT_EQ(result.status, 255) << result.err;
  EXPECT_EQ(result.out, kReadErrors + kMissing);
}

// Under an address space too small for reading a large manifest, the allocation failure
// reaches the program's last resort: one line on standard error and a status of its own, not
// the missing manifest's.
TEST(ManifestEndToEnd, RunningOutOfMemoryWhileReadingEndsWithOneMessage) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
  if (std::getenv("E2E_PROGRAM_WRAPPER") != nullptr) {
    GTEST_SKIP() << "the limit would apply to the wrapper, not to the program alone";
  }
  // The program starts within some 6 MiB; reading the manifest below takes about 20 MiB
  // more. 12 MiB leaves a wide margin on both sides.
  const std::map<std::string, std::string> limited = {
      {"E2E_PROGRAM_WRAPPER", "prlimit --as=" + std::to_string(12 * 1024 * 1024)}};

  const Scratch_Folder package;
  package.write("manifest.xml", "");
  Program_Result result = run_program(MTD_UPDATE_PROGRAM, package.path(), limited);
  ASSERT_EQ(result.out, kMissing) << "the program must start under the limit";
  ASSERT_EQ(result.status, 255);

  // An element and a text segment every five bytes: the densest tree for its size.
  std::string manifest = "<manifest>" + repeated("<a/>x", 13000) + "</manifest>";
  ASSERT_LE(manifest.size(), kSizeBound);
  package.write("manifest.xml", manifest);
  result = run_program(MTD_UPDATE_PROGRAM, package.path(), limited);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "mtd-update: std::bad_alloc\n");
  EXPECT_EQ(result.status, 6);
}

}  // namespace
