#include "device/image_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "xml_tree/regular_file.h"
#include "tests/scratch_files.h"

namespace {

// All `size` bytes of `image` from offset 0, read as another step of the run would.
std::string read_image(const Image_File& image) {
  std::string bytes(image.size(), '\0');
  const ssize_t got = pread(image.descriptor(), bytes.data(), bytes.size(), 0);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

Image_File opened(const std::string& path) {
  File_Descriptor file;
  std::uint64_t size = 0;
  EXPECT_EQ(open_stored_file(path, &file, &size), std::nullopt) << path;
  return {std::move(file), size, false};
}

TEST(ImageFile, CopyHoldsTheCheckedSizeAndNothingCanChangeIt) {
  const Scratch_Folder folder;
  const std::string path = folder.write("image", std::string(200000, 'a'));
  const Image_File package = opened(path);
  // Grown after its size was taken: the copy stops at the size that was checked.
  folder.write("image", std::string(300000, 'b'));
  Image_File copy;
  ASSERT_EQ(create_image_copy(package.size(), &copy), std::nullopt);
  ASSERT_EQ(fill_image_copy(package, &copy, [](std::uint64_t) {}), std::nullopt);
  EXPECT_TRUE(copy.is_private_copy());
  EXPECT_EQ(copy.size(), 200000u);
  // The file was rewritten in place: the same inode, now all 'b'.
  EXPECT_EQ(read_image(copy), std::string(200000, 'b'));

  // Sealed: not even a new writable description of it can change it.
  EXPECT_EQ(write(copy.descriptor(), "x", 1), -1);
  const int writable = open(copy.tool_path().c_str(), O_RDWR);
  if (writable >= 0) {
    EXPECT_EQ(write(writable, "x", 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(writable, 10), 0);
    EXPECT_NE(ftruncate(writable, 300000), 0);
    close(writable);
  }
  folder.write("image", std::string(200000, 'c'));
  EXPECT_EQ(read_image(copy), std::string(200000, 'b'));
  struct stat info {};
  ASSERT_EQ(fstat(copy.descriptor(), &info), 0);
  EXPECT_EQ(info.st_size, 200000);
}

TEST(ImageFile, APackageThatShrankIsRefusedNotWrittenDirectly) {
  const Scratch_Folder folder;
  const std::string path = folder.write("image", std::string(10000, 'a'));
  const Image_File package = opened(path);
  ASSERT_EQ(truncate(path.c_str(), 4000), 0);
  Image_File copy;
  ASSERT_EQ(create_image_copy(package.size(), &copy), std::nullopt);
  EXPECT_EQ(fill_image_copy(package, &copy, [](std::uint64_t) {}),
            "the image ended after 4000 of its 10000 bytes while it was read");
}

TEST(ImageFile, ToolsSeeTheDescriptorOnlyWhileItIsInherited) {
  const Scratch_Folder folder;
  const Image_File package = opened(folder.write("image", "content"));
  const std::string reaches = "test -e " + package.tool_path();
  EXPECT_NE(std::system(reaches.c_str()), 0);
  {
    const Inherited_Image inherited(package);
    EXPECT_EQ(
        std::system(("cmp -s " + package.tool_path() + " " + folder.path() + "/image").c_str()), 0);
  }
  EXPECT_NE(std::system(reaches.c_str()), 0);
  EXPECT_EQ(fcntl(package.descriptor(), F_GETFD), FD_CLOEXEC);
}

// The copy's room is taken when it is made, before the package is read: a copy that memory
// cannot hold is known while the image can still be written directly (or, on a device with
// keys, refused untouched), not halfway through the read. A limit on file sizes makes the
// kernel refuse the room here as it would where memory is short.
TEST(ImageFile, ACopyThatCannotHaveItsRoomIsRefusedWhenItIsMade) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    Image_File small;
    if (create_image_copy(4096, &small)) _exit(3);
    Image_File copy;
    const std::optional<std::string> why = create_image_copy(1 << 20, &copy);
    _exit(why && why->rfind("no room in memory for a copy: ", 0) == 0 && !copy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy was made without its room; 2, 3: set-up";
}

TEST(ImageFile, ACopyIsMadeOnlyWithRoomToSpareInMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(available_memory("MemTotal:  1000 kB\nMemFree:  10 kB\nMemAvailable:  2048 kB\n"),
            2048u * 1024);
  EXPECT_EQ(available_memory("MemTotal:  1000 kB\nMemFree:  10 kB\n"), std::nullopt);
  EXPECT_EQ(available_memory(""), std::nullopt);

  EXPECT_EQ(copy_memory_shortage(16 * kMiB, 32 * kMiB), std::nullopt);
  EXPECT_EQ(copy_memory_shortage(16 * kMiB, 32 * kMiB - 1),
            "33554431 bytes of memory available, fewer than the image's 16777216 and a margin "
            "of 16777216");
  EXPECT_NE(copy_memory_shortage(1, 16 * kMiB), std::nullopt);
  EXPECT_NE(copy_memory_shortage(1, 0), std::nullopt);
  EXPECT_EQ(copy_memory_shortage(16 * kMiB, std::nullopt),
            "the kernel does not tell its available memory");
}

}  // namespace
