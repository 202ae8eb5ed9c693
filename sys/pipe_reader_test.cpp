#include "sys/pipe_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/program_run.h"

namespace {

TEST(PipeReader, ReadsTextAndTrimmedText) {
  struct Case {
    const char* command;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"true", "", ""},
      {R"(printf ' \t\n \n')", " \t\n \n", ""},
      {"printf '  42\\n'", "  42\n", "42"},
      {"printf '12 apples'", "12 apples", "12 apples"},
      {"printf 'a b\\r\\n'", "a b\r\n", "a b"},
      {R"(printf '\v\f\200x y\200\t')", "\v\f\200x y\200\t", "\200x y\200"},
      {"printf x; exit 1", "x", "x"},
      {"no-such-command-here 2>/dev/null", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_command_text(c.command), c.text) << c.command;
    EXPECT_EQ(run_command_trimmed(c.command), c.trimmed) << c.command;
  }
}

TEST(PipeReader, TextComesInPiecesOf99BytesAndAZeroByteEndsItsPiece) {
  struct Case {
    const char* command;
    std::string text;
  };
  const Case cases[] = {
      {"head -c 250 /dev/zero | tr '\\0' 'q'", std::string(250, 'q')},
      {"printf 'ab\\000cd\\n'", "ab"},
      // A zero at offset 10 drops the rest of the first 99-byte piece only.
      {R"(head -c 150 /dev/zero | tr '\0' 'q' | sed 's/^\(.\{10\}\)./\1\x00/')",
       std::string(10, 'q') + std::string(51, 'q')},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command_text(c.command), c.text) << c.command;
}

TEST(PipeReader, EmptyHandleReadsAsACommandWithoutOutput) {
  const Pipe_Ptr empty(nullptr, close_pipe);
  EXPECT_EQ(read_pipe_text(empty), "");
  EXPECT_EQ(read_pipe_trimmed(empty), "");
}

TEST(PipeReader, RunWaitsForTheCommandToEnd) {
  const Scratch_Folder folder;
  const std::string marker = folder.path() + "/ended";
  // The output closes early; the command goes on and must have ended when the run returns.
  EXPECT_EQ(run_command_text("printf x; exec >&-; sleep 0.2; touch " + marker), "x");
  EXPECT_TRUE(file_exists(marker));
}

TEST(PipeReader, OwnOutputIsFlushedBeforeTheCommandStarts) {
  // Standard output and standard error share one file, as on a device's console log; the
  // command writes to its standard error, which is ours.
  const Scratch_Folder folder;
  const std::string log = folder.write("console.log", "");
  const int file = open(log.c_str(), O_WRONLY | O_APPEND);
  // The assertion returns only when nothing was opened.
  // cppcheck-suppress resourceLeak
  ASSERT_GE(file, 0);
  fflush(stdout);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(file, 1);
  dup2(file, 2);
  close(file);

  printf("before the command\n");
  run_command_text("echo from the command >&2");
  printf("after the command\n");

  fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_EQ(read_whole_file(log), "before the command\nfrom the command\nafter the command\n");
}

}  // namespace
