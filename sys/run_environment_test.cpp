/*
 * Checks the two list cleaners. clean_search_path keeps only absolute entries and falls back to
 * the system default when none is left. absolute_entries splits at each separator it is given and
 * joins what it keeps with ':'.
 */
#include "sys/run_environment.h"

#include <gtest/gtest.h>

namespace {

TEST(RunEnvironment, SearchPathKeepsOnlyAbsoluteEntriesInOrder) {
  struct Case {
    const char* path;
    const char* cleaned;
  };
  // Duplicates stay and order is kept: only emptiness and relativity drop an entry.
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin:", "/usr/bin"},
      {":/usr/bin", "/usr/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {"/opt/x:.:bin:./tools:/bin", "/opt/x:/bin"},
      {"/b:/a:/b", "/b:/a:/b"},
      {"", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {":", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {".", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"relative/bin", "/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_search_path(c.path), c.cleaned) << c.path;
}

TEST(RunEnvironment, LoaderListsKeepOnlyAbsoluteEntriesSplitWhereTheLoaderSplits) {
  struct Case {
    const char* list;
    const char* separators;
    const char* kept;
  };
  // "$ORIGIN/lib" does not begin with '/', so it is dropped. The trailing blanks in "/a/x.so  "
  // split off empty entries, which are dropped too.
  const Case cases[] = {
      {":/usr/local/lib", ":;", "/usr/local/lib"},
      {"/a;lib;/b", ":;", "/a:/b"},  // ';' splits the library path too
      {"/a;/b:", ":;", "/a:/b"},
      {"$ORIGIN/lib:/a", ":;", "/a"},
      {"/a/x.so libx.so ./y.so:/b/z.so", " :", "/a/x.so:/b/z.so"},
      {"/a/x.so  ", " :", "/a/x.so"},
      {"/a/audit.so:audit.so", ":", "/a/audit.so"},
      {"/a/x y.so", ":", "/a/x y.so"},  // a blank splits only the preload list
      {"", ":", ""},
      {"lib", ":;", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absolute_entries(c.list, c.separators), c.kept) << c.list;
  }
}

}  // namespace
