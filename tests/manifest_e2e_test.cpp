// The installed program against manifests it cannot use.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/program_run.h"
#include "tests/sim_device.h"

namespace {

const std::string kMissing = repeated_lines("missing manifest.xml!!!", 5);
const std::string kReadErrors = repeated_lines("read_xml error(manifest.xml)!!!", 3);

std::string nested_manifests(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<manifest>";
  return xml;
}

TEST(ManifestEndToEnd, UnusableManifestPrintsTheNoticeAndExits255) {
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // none: no manifest.xml at all
    std::string out;
  };
  const Case cases[] = {
      {"no file", std::nullopt, kReadErrors + kMissing},
      {"malformed", "<manifest><checksum>abc</checksum>", kReadErrors + kMissing},
      {"nested 100000 deep", nested_manifests(100000), kReadErrors + kMissing},
      {"empty file", "", kMissing},
      {"white space only", " \n\t\n", kMissing},
      {"empty checksum", "<manifest><checksum></checksum></manifest>", kMissing},
      {"checksum as attribute", "<manifest checksum=\"abc\"/>", kMissing},
      {"checksum one level too deep", "<manifest><a><checksum>x</checksum></a></manifest>",
       kMissing},
      {"manifest in other letter case", "<MANIFEST><checksum>x</checksum></MANIFEST>", kMissing},
  };
  for (const Case& c : cases) {
    const Scratch_Folder package;
    if (c.manifest) package.write("manifest.xml", *c.manifest);
    const Program_Result result = run_program(MTD_UPDATE_PROGRAM, package.path(), {});
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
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
    package.write("manifest.xml", std::string("<manifest><checksum>") + checksum +
                                      "</checksum></manifest>");
    const Program_Result result = run_program(MTD_UPDATE_PROGRAM, package.path(), device.environment());
    EXPECT_EQ(result.out, "get_mtd_firmware_checksum()\n" + checksum_error) << checksum;
    EXPECT_EQ(result.status, 0) << checksum;
  }
}

}  // namespace
