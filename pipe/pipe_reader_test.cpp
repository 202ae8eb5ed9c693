/*
 * Runs real shell commands through the pipe readers and checks the text, trimmed text, numbers and
 * bytes they give. Table-driven cases cover empty output, white space, hex and signed values, and
 * a command that cannot start. They also cover the 99-byte text pieces and how a zero byte cuts
 * one short. Further tests check that chunk reads stay within 4096 bytes and that an empty handle
 * reads as no output. Others check that the run waits for the command, and that our buffered
 * output reaches a shared log before the command's.
 */
#include "pipe/pipe_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_run.h"

namespace {

// The number a reader gives, or nothing when it throws "format error".
template <typename Reader>
std::optional<long long> number_or_throw(Reader reader, const std::string& command) {
  try {
    // Each call starts the command afresh, so every reader sees its full output.
    return reader(open_pipe(command));
  } catch (const char* error) {
    EXPECT_STREQ(error, "format error");
    return std::nullopt;
  }
}

TEST(PipeReader, ReadsTextTrimmedTextAndNumbers) {
  struct Case {
    const char* command;
    std::string text;
    std::string trimmed;
    std::optional<long long> as_int;
    std::optional<long long> as_hex;
  };
  // The number columns follow sscanf. "0x1f" gives 31 as %x but 0 as %d, which stops at the x.
  // "-7" read as %x wraps to 0xfffffff9. "a b" gives 0xa. Text that does not start with a number
  // throws.
  const Case cases[] = {
      {"true", "", "", std::nullopt, std::nullopt},
      {R"(printf ' \t\n \n')", " \t\n \n", "", std::nullopt, std::nullopt},
      {"printf '  42\\n'", "  42\n", "42", 42, 0x42},
      {"printf '0x1f\\n'", "0x1f\n", "0x1f", 0, 31},
      {"printf ff", "ff", "ff", std::nullopt, 255},
      {"printf '12 apples'", "12 apples", "12 apples", 12, 0x12},
      {"printf -- '-7'", "-7", "-7", -7, 0xfffffff9},
      {"printf 'a b\\r\\n'", "a b\r\n", "a b", std::nullopt, 0xa},
      {R"(printf '\v\f\200x y\200\t')", "\v\f\200x y\200\t", "\200x y\200", std::nullopt,
       std::nullopt},
      {"printf x; exit 1", "x", "x", std::nullopt, std::nullopt},
      {"no-such-command-here 2>/dev/null", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_command_text(c.command), c.text) << c.command;
    EXPECT_EQ(run_command_trimmed(c.command), c.trimmed) << c.command;
    EXPECT_EQ(number_or_throw(read_pipe_int, c.command), c.as_int) << c.command;
    EXPECT_EQ(number_or_throw(read_pipe_hex, c.command), c.as_hex) << c.command;
  }
}

TEST(PipeReader, TextComesInPiecesOf99BytesAndAZeroByteEndsItsPiece) {
  struct Case {
    const char* command;
    std::string text;
  };
  // In the third case sed puts a zero at offset 10. The first 99-byte piece keeps only its first
  // 10 bytes, and the second piece keeps all 51 remaining bytes, 61 in total.
  const Case cases[] = {
      {"head -c 250 /dev/zero | tr '\\0' 'q'", std::string(250, 'q')},
      {"printf 'ab\\000cd\\n'", "ab"},
      // A zero at offset 10 drops the rest of the first 99-byte piece only.
      {R"(head -c 150 /dev/zero | tr '\0' 'q' | sed 's/^\(.\{10\}\)./\1\x00/')",
       std::string(10, 'q') + std::string(51, 'q')},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command_text(c.command), c.text) << c.command;
}

TEST(PipeReader, BytesKeepEveryByteAcrossReads) {
  struct Case {
    const char* command;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"true", {}},
      {"printf 'ab\\000cd\\n'", {'a', 'b', 0, 'c', 'd', '\n'}},
      {"head -c 5000 /dev/zero | tr '\\0' '\\377'", std::vector<unsigned char>(5000, 0xff)},
      {"head -c 250 /dev/zero", std::vector<unsigned char>(250, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(run_command_bytes(c.command), c.bytes) << c.command;
}

TEST(PipeReader, ChunkReadsAtMost4096BytesAtATime) {
  const Pipe_Ptr pipe = open_pipe("head -c 5000 /dev/zero");
  std::vector<unsigned char> bytes;
  std::vector<std::size_t> sizes;
  while (read_pipe_chunk(pipe, &bytes)) sizes.push_back(bytes.size());
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(bytes.size(), 5000u);
  EXPECT_LE(sizes.front(), 4096u);
  // The sizes are running totals, so each difference is the size of one read.
  for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i] - sizes[i - 1], 4096u);
}

TEST(PipeReader, EmptyHandleReadsAsACommandWithoutOutput) {
  const Pipe_Ptr empty(nullptr, close_pipe);
  EXPECT_EQ(read_pipe_text(empty), "");
  EXPECT_EQ(read_pipe_trimmed(empty), "");
  EXPECT_TRUE(read_pipe_bytes(empty).empty());
  // An empty handle gives sscanf an empty string, which converts nothing, so both readers throw.
  EXPECT_THROW(read_pipe_int(empty), const char*);
  EXPECT_THROW(read_pipe_hex(empty), const char*);
}

TEST(PipeReader, RunWaitsForTheCommandToEnd) {
  const Scratch_Folder folder;
  const std::string marker = folder.path() + "/ended";
  // The output closes early; the command goes on and must have ended when the run returns.
  EXPECT_EQ(run_command_text("printf x; exec >&-; sleep 0.2; touch " + marker), "x");
  // The handle's pclose waits for the shell, so the marker exists when the run returns, even
  // though the output closed before the sleep.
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
  // Flushed before the redirection so that earlier output stays on the real standard output.
  fflush(stdout);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Both descriptors now write to the one log opened for appending, so our writes and the
  // command's land in the order they happen.
  dup2(file, 1);
  dup2(file, 2);
  close(file);

  printf("before the command\n");
  run_command_text("echo from the command >&2");
  printf("after the command\n");

  // Pushes the second line into the log before the descriptors are restored.
  fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_EQ(read_whole_file(log), "before the command\nfrom the command\nafter the command\n");
}

}  // namespace
