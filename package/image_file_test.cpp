#include "package/image_file.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/regular_file.h"
#include "tests/scratch_files.h"

namespace {

// All `size` bytes of `image` from offset 0, read as a tool the run starts would: opened
// afresh by its name, and read.
std::string read_image(const Image_File& image) {
  std::string bytes;
  const int file = open(image.tool_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return bytes;
  char buffer[8192];
  for (ssize_t got; bytes.size() < image.size() && (got = read(file, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(got));
  close(file);
  bytes.resize(std::min<std::size_t>(bytes.size(), image.size()));
  return bytes;
}

Image_File opened(const std::string& path) {
  File_Descriptor file;
  std::uint64_t size = 0;
  EXPECT_EQ(open_stored_file(path, &file, &size).sentence(), "") << path;
  return {std::move(file), size, false};
}

TEST(ImageFile, CopyHoldsTheCheckedSizeAndNothingCanChangeIt) {
  const Scratch_Folder folder;
  const std::string path = folder.write("image", std::string(200000, 'a'));
  const Image_File package = opened(path);
  // Grown after its size was taken: the copy stops at the size that was checked.
  folder.write("image", std::string(300000, 'b'));
  Image_File copy;
  ASSERT_EQ(create_image_copy(package.size(), &copy).sentence(), "");
  ASSERT_EQ(fill_image_copy(package, &copy, [](std::uint64_t) {}).sentence(), "");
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
  ASSERT_EQ(create_image_copy(package.size(), &copy).sentence(), "");
  EXPECT_EQ(fill_image_copy(package, &copy, [](std::uint64_t) {}).sentence(),
            "the image ended after 4000 of its 10000 bytes while it was read");
}

// `size` bytes that differ from piece to piece, so a piece out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

// The percentages the digest's console can show for `heard`, the counts the copy reported.
std::set<std::uint64_t> percents(const std::vector<std::uint64_t>& heard, std::uint64_t size) {
  std::set<std::uint64_t> shown;
  for (const std::uint64_t done : heard)
    shown.insert(std::min<std::uint64_t>(done * 100 / size, 99));
  return shown;
}

// What the copy of `size` bytes, made from the file at `path`, got wrong: its bytes, its
// seal or the progress it reported; "" when nothing. `wanted` is the package's first bytes.
std::string copy_faults(const std::string& path, const std::string& wanted) {
  const Image_File package = opened(path);
  Image_File copy;
  if (create_image_copy(package.size(), &copy)) return "no copy made";
  std::vector<std::uint64_t> heard;
  if (const Problem why =
          fill_image_copy(package, &copy, [&](std::uint64_t done) { heard.push_back(done); })) {
    return "not filled: " + why.sentence();
  }
  std::string faults;
  if (read_image(copy) != wanted) faults += "the copy's bytes differ; ";
  if ((fcntl(copy.descriptor(), F_GET_SEALS) & F_SEAL_WRITE) == 0) faults += "not sealed; ";
  if (heard.empty() || heard.back() != wanted.size() || !std::is_sorted(heard.begin(), heard.end()))
    faults += "progress does not rise to the size; ";
  // Every percentage that a report after each 64 KiB would show, and no other.
  std::vector<std::uint64_t> steps;
  for (std::uint64_t done = 64 * 1024ULL; done < wanted.size(); done += 64 * 1024ULL)
    steps.push_back(done);
  steps.push_back(wanted.size());
  if (percents(heard, wanted.size()) != percents(steps, wanted.size()))
    faults += "percentages differ; ";
  return faults;
}

// Runs `body` in a child process in which the kernel answers `error` to each of `refused`
// system calls, as a kernel, file system or sandbox that will not do them would; what `body`
// found wrong, "" for nothing, or nothing at all where no such filter can be set (qemu-user
// takes none).
std::optional<std::string> with_calls_refused(const std::vector<long>& refused, int error,
                                              const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == -1) return "no fork";
  if (child == 0) {
    close(report[0]);
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const long call : refused) {
      // Equal: on to the refusal, past the remaining checks and the allowance.
      const auto past = static_cast<unsigned char>(refused.size() - (filter.size() - 1));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), past, 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)));
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    const std::string faults = body();
    write_all(report[1], faults.data(), faults.size());
    _exit(faults.empty() ? 0 : 1);
  }
  close(report[1]);
  std::string faults;
  char buffer[256];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
    faults.append(buffer, static_cast<std::size_t>(got));
  close(report[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not end";
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0 ? "" : faults;
}

// The calls by which the kernel moves a file's bytes into another file, and the read that
// passes them through this process instead.
#ifdef SYS_sendfile64
const std::vector<long> kSendfile = {SYS_sendfile, SYS_sendfile64};
#else
const std::vector<long> kSendfile = {SYS_sendfile};
#endif
const std::vector<long> kPread = {SYS_pread64};

// The kernel fills the copy; where it will not, reading and writing do, to the same bytes,
// seal and progress: an image of a few MiB that takes pieces larger than 64 KiB, and a small
// one that does not.
TEST(ImageFile, TheKernelFillsTheCopyOrReadingAndWritingTakeOver) {
  const Scratch_Folder folder;
  for (const std::size_t size : {(3UL << 20) + 12345, 200000UL}) {
    const std::string bytes = patterned(size);
    const std::string path = folder.write("image", bytes);
    SCOPED_TRACE(size);
    EXPECT_EQ(copy_faults(path, bytes), "");
    struct Case {
      const char* what;
      std::vector<long> refused;
      int error;
    };
    const Case cases[] = {
        {"no read through this process", kPread, EPERM},
        {"a kernel or file system without sendfile", kSendfile, EINVAL},
        {"a sandbox that forbids sendfile", kSendfile, ENOSYS},
    };
    for (const Case& c : cases) {
      const std::optional<std::string> faults =
          with_calls_refused(c.refused, c.error, [&] { return copy_faults(path, bytes); });
      if (!faults) GTEST_SKIP() << "no system call filter here (qemu-user)";
      EXPECT_EQ(*faults, "") << c.what;
    }
  }
}

// A package that ends early is refused with where it ended, whichever way the copy is filled,
// after progress up to that byte.
TEST(ImageFile, APackageShorterThanItsSizeIsRefusedWithWhereItEnded) {
  const Scratch_Folder folder;
  const std::string path = folder.write("image", patterned(5UL << 20));
  const Image_File package = opened(path);
  ASSERT_EQ(truncate(path.c_str(), (3L << 20) + 100), 0);
  const auto refusal = [&]() -> std::string {
    Image_File copy;
    if (create_image_copy(package.size(), &copy)) return "no copy made";
    std::uint64_t last = 0;
    const Problem why = fill_image_copy(package, &copy, [&](std::uint64_t done) { last = done; });
    return (why ? why.sentence() : "filled") + ", last heard " + std::to_string(last);
  };
  const std::string expected =
      "the image ended after 3145828 of its 5242880 bytes while it was read, last heard 3145828";
  EXPECT_EQ(refusal(), expected);
  const std::optional<std::string> faults = with_calls_refused(kSendfile, EINVAL, [&] {
    const std::string found = refusal();
    return found == expected ? "" : found;
  });
  if (!faults) GTEST_SKIP() << "no system call filter here (qemu-user)";
  EXPECT_EQ(*faults, "");
}

// What neither way can read from is refused with the reading's own error: a pipe has no
// offsets to read at.
TEST(ImageFile, APackageThatCannotBeReadAtItsOffsetsIsRefusedWithTheReadsError) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(write(ends[1], "0123456789", 10), 10);
  close(ends[1]);
  const Image_File package(File_Descriptor(ends[0]), 10, false);
  Image_File copy;
  ASSERT_EQ(create_image_copy(package.size(), &copy).sentence(), "");
  EXPECT_EQ(fill_image_copy(package, &copy, [](std::uint64_t) {}).sentence(),
            "cannot read the image: Illegal seek");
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
    const Problem why = create_image_copy(1 << 20, &copy);
    _exit(why.sentence().rfind("no room in memory for a copy: ", 0) == 0 && !copy ? 0 : 1);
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
  EXPECT_EQ(available_memory("MemAvailable:  18014398509481983 kB\n"), 18014398509481983u * 1024);
  EXPECT_EQ(available_memory("MemAvailable:  18014398509481984 kB\n"), std::nullopt);

  EXPECT_EQ(copy_memory_shortage(16 * kMiB, 32 * kMiB).sentence(), "");
  EXPECT_EQ(copy_memory_shortage(16 * kMiB, 32 * kMiB - 1).sentence(),
            "33554431 bytes of memory available, fewer than the image's 16777216 and a margin "
            "of 16777216");
  EXPECT_NE(copy_memory_shortage(1, 16 * kMiB).sentence(), "");
  EXPECT_NE(copy_memory_shortage(1, 0).sentence(), "");
  EXPECT_EQ(copy_memory_shortage(16 * kMiB, std::nullopt).sentence(),
            "the kernel does not tell its available memory");
}

}  // namespace
