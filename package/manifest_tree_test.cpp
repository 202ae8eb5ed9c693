#include "package/manifest_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/repeated_text.h"
#include "tests/scratch_files.h"

namespace {

class ManifestTreeTest : public testing::Test {
 protected:
  // The checksum text of a manifest file with `content`, and whether it is usable.
  std::pair<std::string, bool> load(const std::string& content) {
    path_ = folder_.write("manifest.xml", content);
    const Manifest_Tree manifest(path_);
    EXPECT_EQ(!manifest.problem(), static_cast<bool>(manifest)) << content;
    return {manifest.checksum(), static_cast<bool>(manifest)};
  }

  Scratch_Folder folder_;
  std::string path_;
};

TEST_F(ManifestTreeTest, ChecksumIsTheFirstTextOfTheFirstChecksumInTheFirstManifest) {
  struct Case {
    const char* xml;
    const char* checksum;
  };
  const Case cases[] = {
      {"<manifest><checksum>img/0123</checksum></manifest>", "img/0123"},
      {"<?xml version=\"1.0\"?><!-- c --><manifest a=\"b\">\n <x/>\n"
       " <checksum id=\"1\">abc</checksum>\n</manifest>",
       "abc"},
      {"<manifest><checksum> \n abc \n</checksum></manifest>", " \n abc \n"},
      {"<manifest><checksum>  </checksum></manifest>", "  "},
      {"<manifest><checksum>one</checksum><checksum>two</checksum></manifest>", "one"},
      {"<manifest><checksum>first</checksum></manifest><manifest><checksum>2</checksum></manifest>",
       "first"},
      {"<manifest><checksum>a<!-- c -->b</checksum></manifest>", "a"},
      // Not usable: the text must come from the right place.
      {"<manifest><checksum></checksum><checksum>two</checksum></manifest>", ""},
      {"<manifest><inner><checksum>deep</checksum></inner></manifest>", ""},
      {"<checksum>top</checksum>", ""},
      {"<Manifest><checksum>abc</checksum></Manifest>", ""},
      {"<manifest><Checksum>abc</Checksum></manifest>", ""},
      {"<manifest checksum=\"abc\"/>", ""},
      {"<manifest><checksum checksum=\"abc\"/></manifest>", ""},
      {"<other/><manifest><checksum>abc</checksum></manifest>", "abc"},
      {"", ""},
      {" \n ", ""},
  };
  for (const Case& c : cases) {
    const auto [checksum, usable] = load(c.xml);
    EXPECT_EQ(checksum, c.checksum) << c.xml;
    EXPECT_EQ(usable, !checksum.empty()) << c.xml;
  }
}

TEST_F(ManifestTreeTest, UnreadableManifestIsNotUsable) {
  testing::internal::CaptureStdout();
  const auto [checksum, usable] = load("<manifest><checksum>abc</checksum>");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(checksum, "");
  EXPECT_FALSE(usable);
  EXPECT_NE(printed.find("read_xml error(" + path_ + ")!!!"), std::string::npos);
}

TEST_F(ManifestTreeTest, ProblemSaysWhyNoChecksumTextCameOut) {
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> problem;
  };
  const std::string deeper = "is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements";
  // clang-format off
  const Case cases[] = {
      {"usable", "<manifest><checksum>abc</checksum></manifest>", std::nullopt},
      {"no checksum text", "<manifest><checksum/></manifest>", "has no checksum text"},
      {"empty file", "", "has no checksum text"},
      {"malformed", "<manifest><checksum>abc</checksum>", "is not well-formed XML"},
      {"too deep", repeated("<a>", kMaxXmlDepth + 1), deeper},
      {"too large", std::string(kMaxXmlFileSize + 1, ' '),
       "is larger than 65536 bytes"},
  };
  // clang-format on
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    path_ = folder_.write("manifest.xml", c.content);
    EXPECT_EQ(Manifest_Tree(path_).problem(), c.problem) << c.what;
  }
  EXPECT_EQ(Manifest_Tree(folder_.path() + "/missing.xml").problem(), "is missing");
  testing::internal::GetCapturedStdout();
}

TEST_F(ManifestTreeTest, ClaimsAreTheBytesReadOnceAndTheTextsParsedFromThem) {
  const std::string signed_text =
      "<manifest><checksum>c</checksum><sha256>s</sha256><version>7</version>"
      "<inner><version>9</version></inner></manifest>\n";
  path_ = folder_.write("manifest.xml", signed_text);
  const Manifest_Tree manifest(path_);
  // What stands at the name afterwards is never what a signature is checked against.
  folder_.write("manifest.xml", "<manifest><checksum>c</checksum><version>8</version></manifest>");
  const Manifest_Claims claims = manifest.claims();
  EXPECT_EQ(claims.bytes, signed_text);
  EXPECT_EQ(claims.sha256, "s");
  EXPECT_EQ(claims.version, "7");

  path_ = folder_.write("manifest.xml", "<manifest><checksum>c</checksum></manifest>");
  const Manifest_Claims bare = Manifest_Tree(path_).claims();
  EXPECT_EQ(bare.sha256, "");
  EXPECT_EQ(bare.version, "");
}

}  // namespace
