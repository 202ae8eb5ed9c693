/*
 * Tests open_stored_file and kernel_file_system_name from sys/regular_file.h. stored_file_refusal
 * reduces each call to one string so that table-driven cases can compare it. That string is the
 * refusal sentence, or "" when the file opened with the size stat reports, or a label for a
 * contradictory outcome. The tests build a regular file, an empty file, symlinks and a FIFO in a
 * scratch folder, and also probe files under /proc and /sys.
 */
#include "sys/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/scratch_files.h"

namespace {

// What open_stored_file refuses, or "" when it opened the file with the size it has.
std::string stored_file_refusal(const std::string& path) {
  File_Descriptor file;
  std::uint64_t size = 0;
  const Problem refusal = open_stored_file(path, &file, &size);
  // A refusal must leave the descriptor closed; an open one is reported as its own mismatch
  // instead of being hidden behind the sentence.
  if (refusal) return file ? "opened yet refused" : refusal.sentence();
  struct stat info {};
  // stat follows symlinks, so for the "link" case the size compared is that of its target.
  if (!file || stat(path.c_str(), &info) != 0) return "not opened";
  // For the file holding "data", st_size is 4, so open_stored_file must also report 4.
  return size == static_cast<std::uint64_t>(info.st_size) ? "" : "opened with the wrong size";
}

// Each magic is paired with the name expected for it; file systems that keep data, and 0, expect
// "". A failing case prints its magic in hex.
TEST(StoredFile, OnlyTheKernelsOwnFileSystemsAreNamed) {
  struct Case {
    std::uint32_t magic;
    const char* name;
  };
  // clang-format off
  const Case cases[] = {
      {0x9fa0, "procfs"},          {0x62656572, "sysfs"},     {0x64626720, "debugfs"},
      {0x74726163, "tracefs"},     {0x73636673, "securityfs"},
      {0xf97cff8c, "selinuxfs"},  // the top bit set: negative in a 32-bit f_type
      {0x27e0eb, "cgroup"},        {0x63677270, "cgroup2"},   {0xcafe4a11, "bpf"},
      {0x62656570, "configfs"},    {0x1cd1, "devpts"},
      // File systems that keep what is written to them.
      {0xef53, ""},                // ext2, ext3, ext4
      {0x4d44, ""},                // FAT
      {0x2011bab0, ""},            // exFAT
      {0x01021994, ""},            // tmpfs
      {0x858458f6, ""},            // ramfs
      {0x24051905, ""},            // UBIFS
      {0x73717368, ""},            // squashfs
      {0x6969, ""},                // NFS
      {0x65735546, ""},            // FUSE
      {0x794c7630, ""},            // overlayfs
      {0, ""},
  };
  // clang-format on
  for (const Case& c : cases)
    EXPECT_EQ(kernel_file_system_name(c.magic), c.name) << std::hex << c.magic;
}

// Refusals cover a missing path, a dangling symlink and a path through a regular file ("image/x"),
// all as "no such file". A directory, a FIFO and /dev/null count as "not a regular file". A
// symlink to a stored file is accepted as its target.
TEST(StoredFile, AFileIsRefusedUnlessItIsStoredDataThatIsNotEmpty) {
  const Scratch_Folder folder;
  const std::string image = folder.write("image", "data");
  const std::string empty = folder.write("empty", "");
  // ASSERT stops the test here, since the cases below rely on these entries existing.
  ASSERT_EQ(symlink(image.c_str(), (folder.path() + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (folder.path() + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((folder.path() + "/fifo").c_str(), 0644), 0);

  struct Case {
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {image, ""},
      {folder.path() + "/link", ""},
      {empty, "not stored data: " + empty + " is empty"},
      {folder.path() + "/missing", "no such file: " + folder.path() + "/missing"},
      {folder.path() + "/dangling", "no such file: " + folder.path() + "/dangling"},
      {image + "/x", "no such file: " + image + "/x"},
      {folder.path(), "not a regular file: " + folder.path()},
      {folder.path() + "/fifo", "not a regular file: " + folder.path() + "/fifo"},
      {"/dev/null", "not a regular file: /dev/null"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_file_refusal(c.path), c.refusal) << c.path;
}

// The expected refusal names the file system rather than the size, so it holds whether the kernel
// reports 0 bytes or a page.
TEST(StoredFile, FilesOfTheKernelsOwnFileSystemsAreRefusedWhateverTheirSize) {
  // /proc says 0 bytes, /sys a whole page; both are on every Linux system.
  struct Case {
    const char* path;
    const char* file_system;
  };
  const Case cases[] = {{"/proc/self/status", "procfs"},
                        {"/proc/version", "procfs"},
                        {"/sys/kernel/uevent_seqnum", "sysfs"}};
  for (const Case& c : cases) {
    // GTEST_SKIP leaves the test at the first unreadable path, so the cases after it go unchecked.
    if (access(c.path, R_OK) != 0) GTEST_SKIP() << c.path << " is not there to read";
    EXPECT_EQ(stored_file_refusal(c.path),
              std::string("not stored data: ") + c.path + " is on " + c.file_system);
  }
}

}  // namespace
