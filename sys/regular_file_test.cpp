/*
 * Checks read_regular_file with a bound of 100 bytes: files up to the bound come back byte for
 * byte, symbolic links and chains of them are followed, and everything else is refused with a
 * sentence that names the file. Only an absent file gets kMissing. Each test writes what it needs
 * into its own Scratch_Folder.
 */
#include "sys/regular_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/scratch_files.h"

namespace {

namespace fs = std::filesystem;

// The max_size of every read; the expected sentence "is larger than 100 bytes" comes from it.
constexpr std::size_t kBound = 100;

TEST(RegularFile, ReadsEveryByteUpToTheBound) {
  const Scratch_Folder folder;
  const std::string with_zero("a\0b\n", 4);
  // Sizes 0, 4, 99 and 100. The zero byte inside the 4-byte file shows that a zero does not end
  // the read. A file of exactly 100 bytes passes, because only the 101st byte read refuses it.
  for (const std::string& content :
       {std::string(), with_zero, std::string(kBound - 1, 'x'), std::string(kBound, 'x')}) {
    const std::string path = folder.write("file", content);
    std::string read;
    EXPECT_EQ(read_regular_file(path, kBound, &read).code(), Problem_Code::kNone) << content.size();
    EXPECT_EQ(read, content) << content.size();
  }
}

TEST(RegularFile, FollowsSymbolicLinksToRegularFiles) {
  const Scratch_Folder folder;
  const std::string target = folder.write("target", "<a/>");
  fs::create_symlink(target, folder.path() + "/link");
  // A relative target is resolved from the link's own folder, so this reaches the file in two
  // hops.
  fs::create_symlink("link", folder.path() + "/link-to-link");
  for (const char* link : {"/link", "/link-to-link"}) {
    std::string read;
    EXPECT_EQ(read_regular_file(folder.path() + link, kBound, &read).code(), Problem_Code::kNone)
        << link;
    EXPECT_EQ(read, "<a/>") << link;
  }
}

// A FIFO without a writer would block a plain open; the test would then hang, not pass.
TEST(RegularFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  const Scratch_Folder folder;
  const std::string& dir = folder.path();
  // 101 bytes, one past the bound.
  folder.write("large", std::string(kBound + 1, 'x'));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  fs::create_directory(dir + "/directory");
  // Followed, this reaches a character device, so it is refused just as /dev/zero is.
  fs::create_symlink("/dev/zero", dir + "/zero-link");
  fs::create_symlink(dir + "/missing", dir + "/dangling-link");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/socket";
  // The zeroed address keeps the byte after the copied path as its terminating zero, so the path
  // must be strictly shorter than sun_path.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = listener >= 0 && bind(listener, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof(address)) == 0;

  // Each path, and what the sentence says after it.
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/large", " is larger than 100 bytes"},
      {dir + "/fifo", " is not a regular file"},
      {dir + "/directory", " is not a regular file"},
      {"/dev/zero", " is not a regular file"},
      {"/dev/null", " is not a regular file"},
      {dir + "/zero-link", " is not a regular file"},
      {dir + "/missing", " is missing"},
      {dir + "/dangling-link", " is missing"},
      {socket_path, " cannot be opened (No such device or address)"},
  };
  for (const auto& [path, problem] : cases) {
    // A refusal must leave this text as it was.
    std::string read = "unread";
    const Problem refused = read_regular_file(path, kBound, &read);
    EXPECT_EQ(refused.sentence(), path + problem) << path;
    // Only a file that is not there is told apart: a caller may allow its absence.
    EXPECT_EQ(refused.code(),
              problem == " is missing" ? Problem_Code::kMissing : Problem_Code::kFailed)
        << path;
    EXPECT_EQ(read, "unread") << path;
    // The sentence names the file as the caller calls it, whatever path it was read at.
    EXPECT_EQ(read_regular_file(path, "old.pem", kBound, &read).sentence(), "old.pem" + problem)
        << path;
  }
  if (listener >= 0) close(listener);
  // A failed bind leaves no socket at its path; that case then fails, and this line tells why.
  EXPECT_TRUE(bound) << "no socket was made to try";
}

}  // namespace
