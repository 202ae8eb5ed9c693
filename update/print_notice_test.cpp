/*
 * Checks that print_notice writes its message to standard output as five identical
 * newline-terminated lines, captured with gtest's stdout capture.
 */
#include "update/print_notice.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintNotice, PrintsTheMessageAsFiveLines) {
  testing::internal::CaptureStdout();
  print_notice("write new firware error!!!");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "write new firware error!!!\nwrite new firware error!!!\nwrite new firware error!!!\n"
            "write new firware error!!!\nwrite new firware error!!!\n");
}

}  // namespace
