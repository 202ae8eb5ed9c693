/*
 * Returns the path prefix, "" unless a test build sets it.
 */
#include "sys/system_root.h"

#include <cstdlib>

std::string system_root() {
#ifdef MTD_UPDATE_TEST_ROOT
  const char* root = std::getenv("MTD_UPDATE_SYSTEM_ROOT");
  return root != nullptr ? root : "";
#else
  return "";
#endif
}
