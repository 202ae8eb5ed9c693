// XML_Tree: a read-only handle on an XML document or on one element of it.
// A document that cannot be read is a Problem and an empty document; queries never fail.
// Not an editor: nothing changes a document once it has been read.
#ifndef MTD_UPDATE_PACKAGE_XML_TREE_H_
#define MTD_UPDATE_PACKAGE_XML_TREE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "sys/problem.h"

class XML_Tree {
 public:
  struct Impl {
    // A document's own tree; empty in a handle on an element.
    boost::property_tree::ptree tree;
    // A handle on an element reads it in place, in the document it keeps alive: nothing
    // changes a document once it is read, and a copy would double the memory a large
    // manifest takes. Both are empty in a document's own handle.
    std::shared_ptr<const Impl> document;
    const boost::property_tree::ptree* element = nullptr;
  };

  // A new empty handle.
  XML_Tree();
  ~XML_Tree();

  XML_Tree(const XML_Tree&) = default;
  XML_Tree& operator=(const XML_Tree&) = default;

  // Reads the document in `content`, the text of the file named `file_name` (read with
  // read_regular_file, at most kMaxXmlFileSize bytes, which a caller that needs the file's
  // exact bytes as well keeps), as `document`. Why there is none, with `document` left as it
  // was: "FILE is not well-formed XML", or "FILE is nested deeper than 16 elements". Running
  // out of memory is no reading error: std::bad_alloc goes on to the caller.
  static Problem read_document(const std::string& file_name, const std::string& content,
                               XML_Tree* document);

  // The first text segment directly inside the element, or "".
  [[nodiscard]] std::string text() const;
  // Handles on the child elements whose key equals `element_name`, in document order. They
  // keep the document alive, so they outlive the handle they came from.
  std::vector<XML_Tree> children(const char* element_name) const;

  // The handle at `index`, or a new empty handle past the end of `list`.
  static XML_Tree tree_at(const std::vector<XML_Tree>& list, std::size_t index);

 private:
  // The element or document this handle reads.
  [[nodiscard]] const boost::property_tree::ptree& tree() const;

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

#endif  // MTD_UPDATE_PACKAGE_XML_TREE_H_
