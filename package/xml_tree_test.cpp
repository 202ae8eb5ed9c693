#include "package/xml_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/regular_file.h"
#include "tests/repeated_text.h"
#include "tests/scratch_files.h"

namespace {

// The name the documents read from text are given, as if read from a file of that name.
const std::string kName = "document.xml";

// Builds a document from text, as a file that held it reads; why there is none, "" when there
// is one. The reader prints nothing either way: what the console shows is the program's.
std::string read_text(const std::string& xml, XML_Tree* tree) {
  testing::internal::CaptureStdout();
  const Problem unread = XML_Tree::read_document(kName, xml, tree);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << xml.substr(0, 40);
  return unread.sentence();
}

XML_Tree parse(const std::string& xml) {
  XML_Tree tree;
  EXPECT_EQ(read_text(xml, &tree), "") << xml;
  return tree;
}

XML_Tree first(const XML_Tree& tree, const char* name) {
  return XML_Tree::tree_at(tree.children(name), 0);
}

std::string nested(std::size_t depth, bool closed) {
  return repeated("<a>", depth) + (closed ? repeated("</a>", depth) : "");
}

// Texts with a quote in a tag name in front of `levels` levels: quotes are name characters
// to the reader, and a scan that took them for the start of a value once let these through
// to overflow the stack.
std::vector<std::string> quoted_name_texts(std::size_t levels) {
  const std::string deep = repeated("<a>", levels);
  return {"<manifest><checksum>abc</checksum><a'>" + deep, "<x'>" + deep + "<y'>"};
}

// A file holding `content`, alone in a fresh folder.
class TempFile {
 public:
  explicit TempFile(const std::string& content) : path_(folder_.write("document.xml", content)) {}
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Scratch_Folder folder_;
  std::string path_;
};

// Reads the file as the manifest's reader does: its bytes once, then the document from them;
// why there is none, "" when there is one.
std::string read_file(const std::string& path, XML_Tree* tree) {
  std::string content;
  if (const Problem unread = read_regular_file(path, kMaxXmlFileSize, &content)) {
    return unread.sentence();
  }
  testing::internal::CaptureStdout();
  const Problem unread = XML_Tree::read_document(path, content, tree);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path;
  return unread.sentence();
}

// Whether `sentence` tells why the file at `path` gave no document, naming it first.
bool is_read_error(const std::string& sentence, const std::string& path) {
  return sentence.size() > path.size() + 1 && sentence.compare(0, path.size() + 1, path + " ") == 0;
}

TEST(XmlTree, ReadsElementsAndTextsInDocumentOrder) {
  const XML_Tree doc = parse(
      "<?xml version=\"1.0\"?>\n"
      "<manifest>\n  <checksum kind=\"md5\">images/abc</checksum>\n  <other/>\n"
      "  <checksum>second</checksum>\n</manifest>\n");
  EXPECT_EQ(doc.text(), "");
  const std::vector<XML_Tree> top = doc.children("manifest");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].text(), "\n  ");

  const std::vector<XML_Tree> checksums = top[0].children("checksum");
  ASSERT_EQ(checksums.size(), 2u);
  EXPECT_EQ(checksums[0].text(), "images/abc");
  EXPECT_EQ(checksums[1].text(), "second");
  ASSERT_EQ(top[0].children("other").size(), 1u);
  EXPECT_EQ(top[0].children("other")[0].text(), "");
}

TEST(XmlTree, TextIsTheFirstSegmentExactlyAsWritten) {
  struct Case {
    const char* xml;
    const char* text;
  };
  const Case cases[] = {
      {"<e>abc</e>", "abc"},
      {"<e> \n abc \t\n</e>", " \n abc \t\n"},
      {"<e>   </e>", "   "},
      {"<e></e>", ""},
      {"<e/>", ""},
      {"<e>first<child/>second</e>", "first"},
      {"<e>\n  <child/>\n</e>", "\n  "},
      {"<e>before<!-- note -->after</e>", "before"},
      {"<e><![CDATA[<raw> & stuff]]></e>", "<raw> & stuff"},
      {"<e>a &amp; b &lt;&#65;&gt;</e>", "a & b <A>"},
      {"<e><child>inner</child></e>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first(parse(c.xml), "e").text(), c.text) << c.xml;
  }
}

TEST(XmlTree, ChildrenByNameCompareWholeKeysByteForByte) {
  const XML_Tree e = first(parse("<e k=\"v\">one<x/>two<X/><x>3</x>three</e>"), "e");
  EXPECT_EQ(e.children("x").size(), 2u);
  EXPECT_EQ(e.children("X").size(), 1u);
  EXPECT_EQ(e.children("xx").size(), 0u);
  EXPECT_EQ(e.children("x")[1].text(), "3");

  // The reader's own keys for the attribute group and the text segments are found too.
  EXPECT_EQ(e.children("<xmlattr>").size(), 1u);
  const std::vector<XML_Tree> texts = e.children("<xmltext>");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text(), "");
}

TEST(XmlTree, ReadsEveryTopLevelElementAndAcceptsMismatchedEndTags) {
  const XML_Tree doc = parse("<a>1</b><c>2</c>");
  EXPECT_EQ(first(doc, "a").text(), "1");
  EXPECT_EQ(first(doc, "c").text(), "2");
}

TEST(XmlTree, TreeAtPastTheEndGivesAnEmptyHandle) {
  const std::vector<XML_Tree> one = parse("<a>x<a>y</a></a>").children("a");
  for (std::size_t index : {1u, 7u}) {
    const XML_Tree empty = XML_Tree::tree_at(one, index);
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.children("a").empty());
  }
  EXPECT_EQ(XML_Tree::tree_at({}, 0).text(), "");
  EXPECT_EQ(XML_Tree::tree_at(one, 0).text(), "x");
}

TEST(XmlTree, ChildHandlesOutliveTheHandlesTheyCameFrom) {
  std::vector<XML_Tree> kids;
  {
    const XML_Tree doc = parse("<a><b>kept</b></a>");
    kids = first(doc, "a").children("b");
  }
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].text(), "kept");
  const XML_Tree copy = kids[0];
  kids.clear();
  EXPECT_EQ(copy.text(), "kept");
}

TEST(XmlTree, MalformedOrTooDeepTextIsAProblemAndLeavesAnEmptyDocument) {
  // clang-format off
  const std::string cases[] = {
      "<a>",          "<a><b></a>",       "<a x=1/>",           "text only<",
      "<a></a><",     nested(100000, true), nested(100000, false),
      nested(kMaxXmlDepth + 1, true),
  };
  // clang-format on
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  for (const std::size_t levels : {35000u, 200000u}) {
    const std::vector<std::string> texts = quoted_name_texts(levels);
    all.insert(all.end(), texts.begin(), texts.end());
  }
  const std::string too_deep =
      kName + " is nested deeper than " + std::to_string(kMaxXmlDepth) + " elements";
  for (const std::string& xml : all) {
    XML_Tree doc;
    const std::string unread = read_text(xml, &doc);
    EXPECT_TRUE(unread == kName + " is not well-formed XML" || unread == too_deep)
        << xml.substr(0, 40) << ": " << unread;
    EXPECT_TRUE(doc.children("a").empty());
  }
}

TEST(XmlTree, EmptyOrBlankTextIsAnEmptyDocumentWithoutError) {
  for (const char* xml : {"", "  \n\t ", "<?xml version=\"1.0\"?>\n"}) {
    const XML_Tree doc = parse(xml);
    EXPECT_TRUE(doc.children("xml").empty()) << xml;
  }
}

TEST(XmlTree, NestingUpToTheBoundIsRead) {
  XML_Tree node = parse(nested(kMaxXmlDepth, true));
  std::size_t depth = 0;
  while (!node.children("a").empty()) {
    node = node.children("a")[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxXmlDepth);
}

TEST(XmlTreeFile, ReadsAWellFormedFile) {
  const TempFile file("<manifest><checksum> a b </checksum></manifest>");
  XML_Tree doc;
  EXPECT_EQ(read_file(file.path(), &doc), "");
  EXPECT_EQ(first(first(doc, "manifest"), "checksum").text(), " a b ");
}

TEST(XmlTreeFile, UnreadableMalformedOrTooDeepFileIsAProblem) {
  const std::string missing = "/nonexistent/dir/manifest.xml";
  XML_Tree doc;
  EXPECT_EQ(read_file(missing, &doc), missing + " is missing");
  EXPECT_TRUE(doc.children("manifest").empty());

  // Too deep for the reader yet within the size bound, then the same past it.
  std::vector<std::string> contents = {"<manifest><checksum>abc</checksum>", "<a><b></a",
                                       nested(20000, true), nested(20000, false),
                                       nested(kMaxXmlDepth + 1, true)};
  for (const std::size_t levels : {21000u, 35000u, 200000u}) {
    const std::vector<std::string> texts = quoted_name_texts(levels);
    contents.insert(contents.end(), texts.begin(), texts.end());
  }
  for (const std::string& content : contents) {
    const TempFile file(content);
    EXPECT_TRUE(is_read_error(read_file(file.path(), &doc), file.path()))
        << content.substr(0, 40) << " (" << content.size() << " bytes)";
    EXPECT_TRUE(doc.children("manifest").empty());
  }
}

// The checksum stands first, so any of the document is enough to find it; white space
// brings the file to its size.
std::string manifest_of_size(std::size_t size) {
  std::string xml = "<manifest><checksum>abc</checksum></manifest>";
  xml.resize(size, ' ');
  return xml;
}

TEST(XmlTreeFile, FileUpToTheSizeBoundIsReadLargerIsRefused) {
  const TempFile at_bound(manifest_of_size(kMaxXmlFileSize));
  XML_Tree doc;
  EXPECT_EQ(read_file(at_bound.path(), &doc), "");
  EXPECT_EQ(first(first(doc, "manifest"), "checksum").text(), "abc");

  const TempFile past_bound(manifest_of_size(kMaxXmlFileSize + 1));
  XML_Tree refused;
  EXPECT_EQ(read_file(past_bound.path(), &refused),
            past_bound.path() + " is larger than " + std::to_string(kMaxXmlFileSize) + " bytes");
  EXPECT_TRUE(refused.children("manifest").empty());
}

TEST(XmlTreeFile, WhatIsNoRegularFileIsUnreadable) {
  const Scratch_Folder folder;
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero_link = folder.path() + "/zero";
  std::filesystem::create_symlink("/dev/zero", zero_link);
  for (const std::string& path : {fifo, zero_link, folder.path(), std::string("/dev/null")}) {
    XML_Tree doc;
    EXPECT_EQ(read_file(path, &doc), path + " is not a regular file");
    EXPECT_TRUE(doc.children("manifest").empty());
  }
}

TEST(XmlTreeFile, EmptyOrBlankFileIsAnEmptyDocumentWithoutError) {
  for (const char* content : {"", " \n \n"}) {
    const TempFile file(content);
    XML_Tree doc;
    EXPECT_EQ(read_file(file.path(), &doc), "");
    EXPECT_TRUE(doc.children("manifest").empty());
  }
}

}  // namespace
