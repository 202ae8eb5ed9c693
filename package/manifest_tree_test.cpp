/*
 * Tests Manifest_Tree against manifests written into a scratch folder: which checksum text comes
 * out of various XML shapes, that usability follows a non-empty checksum, what sentence each
 * failure gives, and that claims keep the bytes as read rather than the file as it later stands.
 * The fixture's load writes the content, reads it through read_usable and, for each content,
 * cross-checks the Problem against operator bool.
 */
#include "package/manifest_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/repeated_text.h"
#include "tests/scratch_files.h"

namespace {

// Why the manifest at `path`, read into `manifest`, is not usable: unread, or unusable once read.
Problem read_usable(const std::string& path, Manifest_Tree* manifest) {
  // A read or parse problem is returned first, so a malformed file reports that rather than "has
  // no checksum text"; an empty file parses and then falls to checksum_problem.
  if (Problem unread = Manifest_Tree::read(path, manifest)) return unread;
  return manifest->checksum_problem();
}

class ManifestTreeTest : public testing::Test {
 protected:
  // The checksum text of a manifest file with `content`, and whether it is usable.
  std::pair<std::string, bool> load(const std::string& content) {
    path_ = folder_.write("manifest.xml", content);
    Manifest_Tree manifest;
    const Problem problem = read_usable(path_, &manifest);
    // A manifest is usable exactly when read_usable gives no problem; this holds the two
    // judgements together for every content loaded.
    EXPECT_EQ(!problem, static_cast<bool>(manifest)) << content;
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
  // Each case traces text_of: the first text of the first checksum, so "a<!-- c -->b" gives only
  // "a", and an empty first checksum hides a second one holding "two". Element names are
  // case-sensitive, attributes never count, nesting under inner is too deep, and an element before
  // the manifest is passed over.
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
    // Usability rests on the checksum text alone, so a checksum of two blanks counts as usable.
    EXPECT_EQ(usable, !checksum.empty()) << c.xml;
  }
}

// The reader says why in its Problem and prints nothing: the program decides what the
// console shows.
TEST_F(ManifestTreeTest, UnreadableManifestIsNotUsable) {
  testing::internal::CaptureStdout();
  // Without its closing tag the document does not parse, so the manifest stays empty and load sees
  // no checksum.
  const auto [checksum, usable] = load("<manifest><checksum>abc</checksum>");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(checksum, "");
  EXPECT_FALSE(usable);
  // Nothing reaches standard output; the reason lives only in the returned Problem.
  EXPECT_EQ(printed, "");
}

TEST_F(ManifestTreeTest, ProblemSaysWhyNoChecksumTextCameOut) {
  struct Case {
    const char* what;
    std::string content;
    std::string problem;  // what follows the file's name; "" for none
  };
  // The sentence is built from kMaxXmlDepth so the case follows that constant; one "<a>" more than
  // the limit is enough to refuse.
  const std::string deeper = "is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements";
  // clang-format off
  const Case cases[] = {
      {"usable", "<manifest><checksum>abc</checksum></manifest>", ""},
      {"no checksum text", "<manifest><checksum/></manifest>", "has no checksum text"},
      {"empty file", "", "has no checksum text"},
      {"malformed", "<manifest><checksum>abc</checksum>", "is not well-formed XML"},
      {"too deep", repeated("<a>", kMaxXmlDepth + 1), deeper},
      {"too large", std::string(kMaxXmlFileSize + 1, ' '),
       "is larger than 65536 bytes"},
  };
  // clang-format on
  for (const Case& c : cases) {
    path_ = folder_.write("manifest.xml", c.content);
    Manifest_Tree manifest;
    // The expected sentence is the file's path, a space and the problem text; an empty problem
    // means an empty sentence.
    EXPECT_EQ(read_usable(path_, &manifest).sentence(),
              c.problem.empty() ? "" : path_ + " " + c.problem)
        << c.what;
  }
  // Nothing was ever written at this path, so the Problem carries kMissing, letting a caller tell
  // a missing file from other failures.
  const std::string missing = folder_.path() + "/missing.xml";
  Manifest_Tree manifest;
  const Problem unread = Manifest_Tree::read(missing, &manifest);
  EXPECT_EQ(unread.sentence(), missing + " is missing");
  EXPECT_EQ(unread.code(), Problem_Code::kMissing);
}

TEST_F(ManifestTreeTest, ClaimsAreTheBytesReadOnceAndTheTextsParsedFromThem) {
  const std::string signed_text =
      "<manifest><checksum>c</checksum><sha256>s</sha256><version>7</version>"
      "<inner><version>9</version></inner></manifest>\n";
  path_ = folder_.write("manifest.xml", signed_text);
  Manifest_Tree manifest;
  ASSERT_EQ(Manifest_Tree::read(path_, &manifest).sentence(), "");
  // What stands at the name afterwards is never what a signature is checked against.
  folder_.write("manifest.xml", "<manifest><checksum>c</checksum><version>8</version></manifest>");
  // claims comes from the bytes held since read, so the rewrite above changes nothing: version is
  // 7, not 8, and the version 9 under inner is ignored because only direct children of manifest
  // count.
  const Manifest_Claims claims = manifest.claims();
  EXPECT_EQ(claims.bytes, signed_text);
  EXPECT_EQ(claims.sha256, "s");
  EXPECT_EQ(claims.version, "7");

  path_ = folder_.write("manifest.xml", "<manifest><checksum>c</checksum></manifest>");
  Manifest_Tree bare_manifest;
  ASSERT_EQ(Manifest_Tree::read(path_, &bare_manifest).sentence(), "");
  const Manifest_Claims bare = bare_manifest.claims();
  // Missing sha256 and version elements give empty texts, not a problem.
  EXPECT_EQ(bare.sha256, "");
  EXPECT_EQ(bare.version, "");
}

}  // namespace
