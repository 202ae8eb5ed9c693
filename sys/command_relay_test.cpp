#include "sys/command_relay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(CommandRelay, HandsEveryByteOnAndCountsThemAsTheyPass) {
  std::vector<std::uint64_t> counts;
  // 300000 bytes: more than one piece and more than a pipe holds.
  const std::string digest = relay_command("head -c 300000 /dev/zero", "md5sum | cut -d' ' -f1",
                                           [&](std::uint64_t passed) { counts.push_back(passed); });
  EXPECT_EQ(digest, "4a21de7a58fb8ecb9a1b1f08a3068269");  // md5sum of 300000 zero bytes
  ASSERT_GT(counts.size(), 1u);
  EXPECT_EQ(counts.back(), 300000u);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]);
}

TEST(CommandRelay, ASourceThatWritesInDribsLosesNothingWhileTheRelayWaitsForIt) {
  // Each piece ends with the source's pipe empty, as a dump read page by page from a flash
  // leaves it: the relay waits for more, and takes what came meanwhile whole.
  std::vector<std::uint64_t> counts;
  const std::string digest = relay_command(
      "for piece in 1 2 3 4 5; do head -c 1000 /dev/zero; sleep 0.01; done",
      "md5sum | cut -d' ' -f1", [&](std::uint64_t passed) { counts.push_back(passed); });
  EXPECT_EQ(digest, "6bf95a48f366bdf8af3a198c7b723c77");  // md5sum of 5000 zero bytes
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 5000u);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]);
}

TEST(CommandRelay, ASourceWithoutOutputGivesTheSinksAnswerForNothing) {
  bool called = false;
  EXPECT_EQ(relay_command("true", "wc -c", [&](std::uint64_t) { called = true; }), "0");
  EXPECT_FALSE(called);
}

TEST(CommandRelay, ASinkThatStopsReadingEndsTheRelay) {
  // As the updater does from its start: a broken pipe is an error value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The source would write forever; the relay must not.
  EXPECT_EQ(relay_command("yes", "head -c 5", [](std::uint64_t) {}), "y\ny\ny");
}

}  // namespace
