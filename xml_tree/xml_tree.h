// XML_Tree: a read-only handle on an XML document or on one element of it.
// Reading errors end up as a printed message and an empty document; queries never fail.
// Not an editor: nothing changes a document once it has been read.
#ifndef MTD_UPDATE_XML_TREE_XML_TREE_H_
#define MTD_UPDATE_XML_TREE_XML_TREE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "xml_tree/regular_file.h"

class XML_Tree {
 public:
  struct Impl {
    std::string name;
    // A document's own tree; empty in a handle on an element.
    boost::property_tree::ptree tree;
    // A handle on an element reads it in place, in the document it keeps alive: nothing
    // changes a document once it is read, and a copy would double the memory a large
    // manifest takes. Both are empty in a document's own handle.
    std::shared_ptr<const Impl> document;
    const boost::property_tree::ptree* element = nullptr;
    // Why the file constructor left the document empty; "" when it read it.
    std::string read_problem;
  };

  // A new empty handle.
  XML_Tree();
  // Reads the document from `xml_text`; prints "xml parser error" when it is malformed or
  // nested deeper than kMaxXmlDepth.
  // `reserved` is never read.
  XML_Tree(const char* xml_text, long reserved);
  // Reads the document from the file; prints the read error three times when it cannot: a
  // file that cannot be opened, is no regular file (after symbolic links), is larger than
  // kMaxXmlFileSize, is malformed or is nested deeper than kMaxXmlDepth. Running out of
  // memory is no reading error: std::bad_alloc goes on to the caller.
  explicit XML_Tree(const std::string& file_name);
  // The same, from what reading the file named `file_name` gave: a caller that needs the
  // file's exact bytes as well reads it once and parses what it read.
  XML_Tree(const std::string& file_name, const File_Read& file);
  ~XML_Tree();

  XML_Tree(const XML_Tree&) = default;
  XML_Tree& operator=(const XML_Tree&) = default;

  std::string name() const;
  // Why the file this document was to be read from gave none, in a few words ("is
  // missing", "is not well-formed XML", ...); "" for a document that was read, and for
  // every handle not made by the file constructor.
  std::string read_problem() const;
  // The first text segment directly inside the element, or "".
  std::string text() const;
  std::string attribute(const char* attribute_name) const;
  // Handles on all child elements, in document order. They keep the document alive, so
  // they outlive the handle they came from.
  std::vector<XML_Tree> children() const;
  // Handles on the children whose key equals `element_name`, in document order.
  std::vector<XML_Tree> children(const char* element_name) const;
  std::string to_string() const;

  // The handle at `index`, or a new empty handle past the end of `list`.
  static XML_Tree tree_at(const std::vector<XML_Tree>& list, std::size_t index);

 private:
  // New handles on the children whose keys `wanted` accepts.
  template <typename Wanted>
  std::vector<XML_Tree> children_where(Wanted wanted) const;
  // The element or document this handle reads.
  const boost::property_tree::ptree& tree() const;

  std::shared_ptr<Impl> impl;
};

// Documents that would take the XML reader more than this many elements deep (an empty
// element counts as a level) are refused as malformed before the reader sees them: it
// recurses once per level, and the deepest accepted manifest must be read within a 64 KiB
// stack on every build. Real manifests are two or three levels deep.
// Measured 2026-12-13 (GCC 12, Boost 1.74, with the reader's stack pool cut to a page in
// CMakeLists.txt): the deepest manifest read at 64 KiB of stack is 170 levels for release
// (x86_64) and 172 for release-static; armhf 277 and aarch64 175, from 580 and 370 at
// qemu-user's smallest guest stack, 128 KiB, less 64 KiB at 216 and 336 bytes a level.
// The test builds need more: debug 43 levels, AddressSanitizer 23. The bound keeps a third
// of the smallest of these spare, so the test under `ulimit -s 64` holds on every build.
constexpr std::size_t kMaxXmlDepth = 16;

// Files larger than this are refused as unreadable, unread past one byte more: the reader
// and the lookups after it need up to some 200 times the size of the text in memory. A
// manifest is a few hundred bytes.
constexpr std::size_t kMaxXmlFileSize = 64 * 1024UL;

#endif  // MTD_UPDATE_XML_TREE_XML_TREE_H_
