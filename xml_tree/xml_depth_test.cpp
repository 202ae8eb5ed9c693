#include "xml_tree/xml_depth.h"

#include <gtest/gtest.h>

namespace {

TEST(XmlDepth, CountsOnlyLevelsTheReaderDescendsInto) {
  struct Case {
    const char* xml;
    std::size_t deepest;  // the smallest bound the text stays within
  };
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"<a/>", 0},
      {"<a></a>", 1},
      {"<a><b/><c></c></a>", 2},
      {"<a><b><c>", 3},                                 // unclosed levels stay open
      {"<a x='>' y=\"/>\"><b/></a>", 1},                // quoted '>' and "/>" hide nothing
      {"<a><!-- <b><c> --></a>", 1},                    // comments
      {"<a><![CDATA[<b><c>]]></a>", 1},                 // character data
      {"<?xml version='1.0'?><!DOCTYPE a><a/>", 0},     // declarations
      {"<a><?pi <b> ?></a>", 1},                        // processing instructions
      {"<a></a></a></a><b><c></c></b>", 2},             // stray end tags never go below zero
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(xml_nesting_exceeds(c.xml, c.deepest)) << c.xml;
    if (c.deepest > 0) {
      EXPECT_TRUE(xml_nesting_exceeds(c.xml, c.deepest - 1)) << c.xml;
    }
  }
}

}  // namespace
