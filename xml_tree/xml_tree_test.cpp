/*
 * Tests XML_Tree as built from text and from a file path: element order, first text segments,
 * dotted attribute lookup, name filters over children, handles past the end, serialising, and how
 * bad input is reported. Each read goes through a helper that captures standard output. A test can
 * therefore require silence on success, one "xml parser error" line for bad text, or three
 * "read_xml error(path)!!!" lines for a bad file, and then check that the document left behind is
 * empty. Depth and size cases run at kMaxXmlDepth and kMaxXmlFileSize and one past them, so both
 * sides of each bound are exercised.
 */
#include "xml_tree/xml_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/repeated_text.h"
#include "tests/scratch_files.h"

namespace {

// Every to_string result in these tests begins with this declaration, so an empty handle
// serialises to exactly it.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Builds a document from text and returns what it printed while reading.
std::string read_text(const std::string& xml, XML_Tree* tree) {
  // Capture starts before the constructor runs, so whatever the reader prints on failure lands in
  // the returned string instead of the test log.
  testing::internal::CaptureStdout();
  *tree = XML_Tree(xml.c_str(), 0);
  return testing::internal::GetCapturedStdout();
}

// EXPECT_EQ is non-fatal, so a noisy read fails the test and names the input, yet the tree is
// still returned and the caller's checks still run.
XML_Tree parse(const std::string& xml) {
  XML_Tree tree;
  EXPECT_EQ(read_text(xml, &tree), "") << xml;
  return tree;
}

// tree_at yields an empty handle when no child has that name, so chained lookups on a missing
// element give empty values instead of stopping.
XML_Tree first(const XML_Tree& tree, const char* name) {
  return XML_Tree::tree_at(tree.children(name), 0);
}

// With depth 3 this gives <a><a><a></a></a></a> when closed, and only the three opening tags when
// not.
std::string nested(std::size_t depth, bool closed) {
  return repeated("<a>", depth) + (closed ? repeated("</a>", depth) : "");
}

// Texts with a quote in a tag name in front of `levels` levels: quotes are name characters
// to the reader, and a scan that took them for the start of a value once let these through
// to overflow the stack.
std::vector<std::string> quoted_name_texts(std::size_t levels) {
  const std::string deep = repeated("<a>", levels);
  // Neither text is ever closed: the first puts a quoted name after a finished element, and the
  // second has quoted names both before and after the deep run.
  return {"<manifest><checksum>abc</checksum><a'>" + deep, "<x'>" + deep + "<y'>"};
}

// A file holding `content`, alone in a fresh folder.
class TempFile {
 public:
  // folder_ is declared before path_, and members are built in declaration order, so the folder
  // exists when write runs here.
  explicit TempFile(const std::string& content) : path_(folder_.write("document.xml", content)) {}
  const std::string& path() const { return path_; }

 private:
  Scratch_Folder folder_;
  std::string path_;
};

// Same capture as read_text, but through the constructor that takes a path.
std::string read_file(const std::string& path, XML_Tree* tree) {
  testing::internal::CaptureStdout();
  *tree = XML_Tree(path);
  return testing::internal::GetCapturedStdout();
}

// A failed file read is expected to print its error line three times, each time naming the path.
std::string three_read_errors(const std::string& path) {
  return repeated_lines("read_xml error(" + path + ")!!!", 3);
}

TEST(XmlTree, ReadsElementsTextsAndAttributesInDocumentOrder) {
  const XML_Tree doc = parse(
      "<?xml version=\"1.0\"?>\n"
      "<manifest>\n  <checksum kind=\"md5\">images/abc</checksum>\n  <other/>\n</manifest>\n");
  const std::vector<XML_Tree> top = doc.children();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name(), "manifest");
  // text() is only the first text segment: the white space before <checksum>, not any text of the
  // children.
  EXPECT_EQ(top[0].text(), "\n  ");

  const std::vector<XML_Tree> inside = top[0].children();
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].name(), "checksum");
  EXPECT_EQ(inside[0].text(), "images/abc");
  EXPECT_EQ(inside[0].attribute("kind"), "md5");
  EXPECT_EQ(inside[1].name(), "other");
  EXPECT_EQ(inside[1].text(), "");
}

TEST(XmlTree, DocumentLevelHasNoNameTextOrAttributes) {
  const XML_Tree doc = parse("<a x=\"1\">t</a>");
  EXPECT_EQ(doc.name(), "");
  EXPECT_EQ(doc.text(), "");
  EXPECT_EQ(doc.attribute("x"), "");
}

TEST(XmlTree, TextIsTheFirstSegmentExactlyAsWritten) {
  struct Case {
    const char* xml;
    const char* text;
  };
  // Entities and character references are decoded (&#65; becomes A) and CDATA is taken raw. A
  // comment or child element ends the segment, so "after" and "second" never join the text.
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

TEST(XmlTree, AttributeLookupFollowsDottedPaths) {
  // a appears twice, so the lookup shows which one wins; b.c shows that a dot in a name is read as
  // a path step.
  const XML_Tree e = first(parse(R"(<e a="1" b.c="2" d="3" a="4"/>)"), "e");
  struct Case {
    const char* name;
    const char* value;
  };
  // clang-format off
  const Case cases[] = {
      {"a", "1"},     // the first of two attributes of one name
      {"d", "3"},     //
      {"absent", ""}, //
      {"b.c", ""},    // looked up as a path below "b"
      {"d.", "3"},    // a trailing dot is dropped from the path
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(e.attribute(c.name), c.value) << c.name;
  // An element with no attributes gives an empty string instead of failing.
  EXPECT_EQ(first(parse("<e/>"), "e").attribute("a"), "");
}

TEST(XmlTree, ChildrenByNameCompareWholeKeysByteForByte) {
  // The text runs one, two and three give three <xmltext> entries, and the single attribute k
  // gives one <xmlattr> group. Matching is case-sensitive, so X stays apart from x.
  const XML_Tree e = first(parse("<e k=\"v\">one<x/>two<X/><x>3</x>three</e>"), "e");
  EXPECT_EQ(e.children("x").size(), 2u);
  EXPECT_EQ(e.children("X").size(), 1u);
  EXPECT_EQ(e.children("xx").size(), 0u);
  EXPECT_EQ(e.children("x")[1].text(), "3");

  const std::vector<XML_Tree> attributes = e.children("<xmlattr>");
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].name(), "<xmlattr>");

  const std::vector<XML_Tree> texts = e.children("<xmltext>");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text(), "");

  // The unnamed form leaves out texts and the attribute group.
  const std::vector<XML_Tree> all = e.children();
  // Only x, X and x remain, in document order, so X sits at index 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].name(), "X");
}

TEST(XmlTree, ReadsEveryTopLevelElementAndAcceptsMismatchedEndTags) {
  // </b> is accepted as closing <a>, and reading continues to the second top-level element.
  const XML_Tree doc = parse("<a>1</b><c>2</c>");
  const std::vector<XML_Tree> top = doc.children();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name(), "a");
  EXPECT_EQ(top[0].text(), "1");
  EXPECT_EQ(top[1].name(), "c");
}

TEST(XmlTree, TreeAtPastTheEndGivesAnEmptyHandle) {
  const std::vector<XML_Tree> one = parse("<a>x</a>").children();
  // Index 1 is exactly one past the end; 7 is well past it.
  for (std::size_t index : {1u, 7u}) {
    const XML_Tree empty = XML_Tree::tree_at(one, index);
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.children().empty());
    EXPECT_EQ(empty.to_string(), kDeclaration);
  }
  // An empty vector gives an empty handle even at index 0.
  EXPECT_EQ(XML_Tree::tree_at({}, 0).to_string(), kDeclaration);
  EXPECT_EQ(XML_Tree::tree_at(one, 0).text(), "x");
}

TEST(XmlTree, ToStringWritesTheContentWithoutTheElementsOwnTags) {
  const XML_Tree doc = parse(R"(<outer id="7"><inner a="b">t</inner></outer>)");
  // outer's serialisation drops its own tag and id attribute, while the root's includes outer,
  // since the root itself has no tag.
  EXPECT_EQ(first(doc, "outer").to_string(), kDeclaration + "<inner a=\"b\">t</inner>");
  EXPECT_EQ(doc.to_string(), kDeclaration + "<outer id=\"7\"><inner a=\"b\">t</inner></outer>");
  EXPECT_EQ(XML_Tree().to_string(), kDeclaration);
}

TEST(XmlTree, ChildHandlesOutliveTheHandlesTheyCameFrom) {
  std::vector<XML_Tree> kids;
  {
    // doc and the handle from first are destroyed at the closing brace, so the child handles must
    // keep the tree alive on their own.
    const XML_Tree doc = parse("<a><b>kept</b></a>");
    kids = first(doc, "a").children("b");
  }
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].text(), "kept");
  const XML_Tree copy = kids[0];
  // Clearing destroys the vector's handles, and the copy must still read its text afterwards.
  kids.clear();
  EXPECT_EQ(copy.text(), "kept");
}

TEST(XmlTree, MalformedOrTooDeepTextPrintsOneErrorAndLeavesAnEmptyDocument) {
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
  for (const std::string& xml : all) {
    XML_Tree doc;
    // Only the first 40 characters are shown on failure, because some inputs run to hundreds of
    // kilobytes.
    EXPECT_EQ(read_text(xml, &doc), "xml parser error\n") << xml.substr(0, 40);
    EXPECT_TRUE(doc.children().empty());
    EXPECT_EQ(doc.to_string(), kDeclaration);
  }
}

TEST(XmlTree, EmptyOrBlankTextIsAnEmptyDocumentWithoutError) {
  // Blank text, or a declaration alone, gives no children and prints no error.
  for (const char* xml : {"", "  \n\t ", "<?xml version=\"1.0\"?>\n"}) {
    EXPECT_TRUE(parse(xml).children().empty()) << xml;
  }
}

TEST(XmlTree, NestingUpToTheBoundIsRead) {
  XML_Tree node = parse(nested(kMaxXmlDepth, true));
  std::size_t depth = 0;
  // Each step descends through the first child, so the step count equals the nesting depth read.
  while (!node.children().empty()) {
    node = node.children()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxXmlDepth);
}

TEST(XmlTreeFile, ReadsAWellFormedFile) {
  // The spaces around the text survive reading from a file unchanged.
  const TempFile file("<manifest><checksum> a b </checksum></manifest>");
  XML_Tree doc;
  EXPECT_EQ(read_file(file.path(), &doc), "");
  EXPECT_EQ(first(first(doc, "manifest"), "checksum").text(), " a b ");
}

TEST(XmlTreeFile, UnreadableMalformedOrTooDeepFilePrintsThreeErrors) {
  const std::string missing = "/nonexistent/dir/manifest.xml";
  XML_Tree doc;
  EXPECT_EQ(read_file(missing, &doc), three_read_errors(missing));
  EXPECT_TRUE(doc.children().empty());

  // Too deep for the reader yet within the size bound, then the same past it.
  std::vector<std::string> contents = {"<manifest><checksum>abc</checksum>", "<a><b></a",
                                       nested(20000, true), nested(20000, false),
                                       nested(kMaxXmlDepth + 1, true)};
  // Each level count yields two texts from quoted_name_texts, adding six files to the five above.
  for (const std::size_t levels : {21000u, 35000u, 200000u}) {
    const std::vector<std::string> texts = quoted_name_texts(levels);
    contents.insert(contents.end(), texts.begin(), texts.end());
  }
  for (const std::string& content : contents) {
    const TempFile file(content);
    // The size is shown because the refusal can come from either the depth bound or the size
    // bound.
    EXPECT_EQ(read_file(file.path(), &doc), three_read_errors(file.path()))
        << content.substr(0, 40) << " (" << content.size() << " bytes)";
    EXPECT_TRUE(doc.children().empty());
  }
}

// The checksum stands first, so any of the document is enough to find it; white space
// brings the file to its size.
std::string manifest_of_size(std::size_t size) {
  // The markup is 45 characters, and resize pads it with spaces up to size.
  std::string xml = "<manifest><checksum>abc</checksum></manifest>";
  xml.resize(size, ' ');
  return xml;
}

TEST(XmlTreeFile, FileUpToTheSizeBoundIsReadLargerIsRefused) {
  const TempFile at_bound(manifest_of_size(kMaxXmlFileSize));
  XML_Tree doc;
  // A file of exactly kMaxXmlFileSize bytes is read silently.
  EXPECT_EQ(read_file(at_bound.path(), &doc), "");
  EXPECT_EQ(first(first(doc, "manifest"), "checksum").text(), "abc");

  const TempFile past_bound(manifest_of_size(kMaxXmlFileSize + 1));
  // doc still holds the document read above, so this also checks that a refused file replaces it
  // with an empty one.
  EXPECT_EQ(read_file(past_bound.path(), &doc), three_read_errors(past_bound.path()));
  EXPECT_TRUE(doc.children().empty());
}

TEST(XmlTreeFile, WhatIsNoRegularFileIsUnreadable) {
  const Scratch_Folder folder;
  const std::string fifo = folder.path() + "/fifo";
  // A FIFO, a link to /dev/zero, a directory and /dev/null must each be refused with the same
  // three error lines as a missing file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero_link = folder.path() + "/zero";
  std::filesystem::create_symlink("/dev/zero", zero_link);
  for (const std::string& path : {fifo, zero_link, folder.path(), std::string("/dev/null")}) {
    XML_Tree doc;
    EXPECT_EQ(read_file(path, &doc), three_read_errors(path));
    EXPECT_TRUE(doc.children().empty());
  }
}

TEST(XmlTreeFile, EmptyOrBlankFileIsAnEmptyDocumentWithoutError) {
  // Empty and whitespace-only files give an empty document and print nothing, unlike the failing
  // files above.
  for (const char* content : {"", " \n \n"}) {
    const TempFile file(content);
    XML_Tree doc;
    EXPECT_EQ(read_file(file.path(), &doc), "");
    EXPECT_TRUE(doc.children().empty());
  }
}

}  // namespace
