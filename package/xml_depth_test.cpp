#include "package/xml_depth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/repeated_text.h"
#include "tests/xml_reader_depth.h"

namespace {

TEST(XmlDepth, CountsTheLevelsTheReaderDescendsInto) {
  struct Case {
    std::string xml;
    std::size_t deepest;  // the smallest bound the text stays within
  };
  // clang-format off
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"<a/>", 1},
      {"<a></a>", 1},
      {"<a><b/><c></c></a>", 2},
      {"<a><b><c>", 3},                                 // unclosed levels stay open
      {"<a x='>' y=\"/>\"><b/></a>", 2},                // quoted '>' and "/>" close nothing
      {"<a x='/>/></>'><b x=\"</b></b>\"><c/></b></a>", 3},
      {"<a><!-- <b><c> --></a>", 1},                    // comments
      {"<a><!-- </a></a> --><b/></a>", 2},
      {"<a><![CDATA[<b><c>]]></a>", 1},                 // character data
      {"<?xml version='1.0'?><!DOCTYPE a><a/>", 1},     // declarations
      {"<a><!DOCTYPE d [ <!x> </a></a> ]><b/></a>", 2},  // a doctype ends outside brackets
      {"<a><?pi <b> ?></a>", 1},                        // processing instructions
      {"<a><!x </a>></a>", 1},                          // other "<!" markup
      {"<a></a></a></a><b><c></c></b>", 1},             // the reader stops at a stray end tag
      // Quotes, '<', '=' and '!' are name characters to the reader, not the start of a value.
      {"<x'><a><a><y'>", 4},
      {"<x\"><a><a><y\">", 4},
      {"<a<b><c=\"><d!>", 3},
      {"<a x='1'><b y=\"'\"/></a>", 2},
      {"\xEF\xBB\xBF<a><b>", 2},                        // a byte order mark is skipped
      {std::string("<a><b>\0<c><d>", 13), 2},           // the reader stops at a zero byte
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_FALSE(xml_nesting_exceeds(c.xml, c.deepest)) << c.xml;
    if (c.deepest > 0) {
      EXPECT_TRUE(xml_nesting_exceeds(c.xml, c.deepest - 1)) << c.xml;
    }
  }
}

// The two texts that once got past the scan and overflowed the reader's stack, in the small
// forms: deeper than kBound, with a quote in a tag name in front.
constexpr std::size_t kBound = 8;

std::vector<std::string> hidden_level_texts(std::size_t levels) {
  return {"<manifest><checksum>abc</checksum><a'>" + repeated("<a>", levels),
          "<x'>" + repeated("<a>", levels) + "<y'>"};
}

TEST(XmlDepth, QuotesInTagNamesHideNoLevels) {
  for (const std::string& xml : hidden_level_texts(kBound + 4)) {
    ASSERT_TRUE(reader_goes_deeper_than(xml, kBound)) << xml;
    EXPECT_TRUE(xml_nesting_exceeds(xml, kBound)) << xml;
  }
}

// Markup fragments that the reader and a hasty scan may read differently.
const char* const kPieces[] = {
    "'",
    "\"",
    "<",
    ">",
    "/>",
    "</",
    "=",
    "!",
    "&#;",
    "&amp;",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "<?",
    "?>",
    "<!DOCTYPE d [",
    "[",
    "]",
    "]>",
    "<!x",
    "<a/>",
    "</a>",
};

// Places a piece in one position of an element `r`'s start tag or content.
std::string place(std::size_t position, const std::string& piece) {
  switch (position) {
    case 0: return "<r" + piece + ">";         // element name
    case 1: return "<r " + piece + "n='v'>";   // attribute name
    case 2: return "<r n='" + piece + "'>";    // single-quoted value
    case 3: return "<r n=\"" + piece + "\">";  // double-quoted value
    case 4: return "<r>" + piece;              // text
    case 5: return "<r n='v' " + piece + ">";  // after the attributes
    default: return piece;                     // between elements
  }
}
constexpr std::size_t kPositions = 7;

// Every text the scan lets through within a small bound is one the reader reads without
// going deeper: two pieces, each in every position, in front of and inside levels that
// would go past the bound, closed or not.
TEST(XmlDepth, NeverPassesATextTheReaderGoesDeeperInto) {
  const std::string deep_open = repeated("<a>", kBound);
  const std::string deep_close = repeated("</a>", kBound);
  std::size_t passed = 0;
  std::size_t refused = 0;
  for (const char* first : kPieces) {
    for (std::size_t first_at = 0; first_at < kPositions; ++first_at) {
      for (const char* second : kPieces) {
        for (std::size_t second_at = 0; second_at < kPositions; ++second_at) {
          std::string xml = place(first_at, first);
          xml += deep_open;
          xml += place(second_at, second);
          xml += deep_close;
          xml += "</r></r>";
          if (xml_nesting_exceeds(xml, kBound)) {
            ++refused;
            continue;
          }
          ++passed;
          EXPECT_FALSE(reader_goes_deeper_than(xml, kBound)) << xml;
        }
      }
    }
  }
  // Both outcomes must be common, or the table tests little.
  EXPECT_GT(passed, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
