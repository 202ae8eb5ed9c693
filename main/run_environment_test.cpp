/*
 * Checks clean_search_path against a table: only entries starting with '/' survive, in order and
 * with duplicates kept, and the default path stands in when none remains.
 */
#include "main/run_environment.h"

#include <gtest/gtest.h>

namespace {

TEST(RunEnvironment, SearchPathKeepsOnlyAbsoluteEntriesInOrder) {
  struct Case {
    const char* path;
    const char* cleaned;
  };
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
  // Streaming the input names the failing case.
  for (const Case& c : cases) EXPECT_EQ(clean_search_path(c.path), c.cleaned) << c.path;
}

}  // namespace
