// The updater runs as root: in a product build no environment variable may move the folder it
// trusts keys from, its lock or its log socket, whatever the test build does with it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "sys/system_root.h"

namespace {

TEST(ProductSystemRootTest, IsTheMachinesOwnWhateverTheEnvironmentSays) {
  for (const char* root : {"/tmp/elsewhere", "", "relative"}) {
    ASSERT_EQ(setenv("MTD_UPDATE_SYSTEM_ROOT", root, 1), 0);
    EXPECT_EQ(system_root(), "") << root;
  }
  ASSERT_EQ(unsetenv("MTD_UPDATE_SYSTEM_ROOT"), 0);
  EXPECT_EQ(system_root(), "");
}

}  // namespace
