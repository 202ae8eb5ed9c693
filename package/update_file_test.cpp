#include "package/update_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/sim_device.h"

namespace {

// Each test gets a fresh simulated device, whose md5sum the image's digest is taken with and
// whose log tells whether it ran.
class UpdateFileTest : public testing::Test {
 protected:
  Sim_Device device_;
  Scratch_Folder package_;
  const Sim_Device_Session session_{device_, package_};
};

TEST_F(UpdateFileTest, ImageVerifiesOnlyAgainstItsOwnDigestAsNameAndSaysWhyNot) {
  const std::string image = device_.write_image(package_, make_image(2), "sub dir");
  const std::string plain = device_.write_image(package_, make_image(1, 7), "d");
  const std::string name = get_file_basename(plain);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  package_.write("d/" + upper, make_image(1, 7));
  package_.write("d/" + name + ".bin", make_image(1, 7));
  package_.write("-" + name, make_image(1, 7));
  package_.write("wrong/" + name, "other content");
  // The digest of no data names an empty file: it verifies, yet there is nothing to write.
  const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";
  package_.write("empty/" + empty_digest, "");
  ASSERT_EQ(symlink(name.c_str(), (package_.path() + "/d/link").c_str()), 0);
  ASSERT_EQ(mkdir((package_.path() + "/link").c_str(), 0755), 0);
  ASSERT_EQ(symlink(("../d/" + name).c_str(), (package_.path() + "/link/" + name).c_str()), 0);
  ASSERT_EQ(mkdir((package_.path() + "/fifo").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((package_.path() + "/fifo/" + name).c_str(), 0644), 0);
  ASSERT_EQ(mkdir((package_.path() + "/dev").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/zero", (package_.path() + "/dev/" + name).c_str()), 0);

  struct Case {
    std::string path;
    std::string reason;  // "" when the image verifies
    bool runs_md5sum;
  };
  const Case cases[] = {
      {plain, "", true},
      {package_.path() + "/" + plain, "", true},
      {"link/" + name, "", true},  // a link named by the digest of what it leads to
      {"wrong/" + name,
       "the content's digest 0c84751f0ca9c6886bb09f2dd1a66faa differs from the name " + name, true},
      // White space in the path: could never be read back as recorded.
      {image, "the path holds white space", false},
      {" " + plain, "the path holds white space", false},
      {plain + "\n", "the path holds white space", false},
      // Names that are not a digest as md5sum prints one.
      {"d/" + upper, "the name is not an MD5 digest: " + upper, false},
      {"d/" + name + ".bin", "the name is not an MD5 digest: " + name + ".bin", false},
      {"d/link", "the name is not an MD5 digest: link", false},
      // What is not a regular file: md5sum would fail, or wait for ever.
      {"d/missing" + name, "no such file: d/missing" + name, false},
      {"missing/" + name, "no such file: missing/" + name, false},
      {plain + "/" + name, "no such file: " + plain + "/" + name, false},
      {"fifo/" + name, "not a regular file: fifo/" + name, false},
      {"dev/" + name, "not a regular file: dev/" + name, false},
      {"d/", "not a regular file: d/", false},
      {"/", "not a regular file: /", false},
      {"", "no such file: ", false},
      {"empty/" + empty_digest, "not stored data: empty/" + empty_digest + " is empty", false},
      // Texts md5sum would take as options, reading standard input.
      {"-" + name, "the path begins with \"-\"", false},
      {"-", "the path begins with \"-\"", false},
      {"--binary", "the path begins with \"-\"", false},
      {"-b", "the path begins with \"-\"", false},
  };
  for (const Case& c : cases) {
    device_.forget_commands();
    EXPECT_EQ(check_update_file(c.path).sentence(), c.reason) << c.path;
    EXPECT_EQ(device_.commands().size(), c.runs_md5sum ? 1u : 0u) << c.path;
  }
}

// GNU md5sum escapes a file name holding a backslash or a newline, and puts "\\" before the
// digest it prints: the digest is taken through the descriptor, whose name holds neither.
TEST_F(UpdateFileTest, DigestDoesNotDependOnTheFilesName) {
  const std::string image = device_.write_image(package_, make_image(1, 3), "back\\slash");
  EXPECT_EQ(check_update_file(image).sentence(), "");
  Image_File file;
  ASSERT_EQ(open_update_file(image, &file).sentence(), "");
  std::string digest;
  EXPECT_EQ(get_image_md5sum(file, &digest).sentence(), "");
  EXPECT_EQ(digest, get_file_basename(image));
  EXPECT_EQ(image_digest_refusal(file, "0123456789abcdef0123456789abcdef").sentence(),
            "the content's digest " + get_file_basename(image) +
                " differs from the name 0123456789abcdef0123456789abcdef");
}

// A file of the kernel's own, reached through a link named like an image: refused unread,
// since reading some of them never ends. This one claims a whole page of size.
TEST_F(UpdateFileTest, KernelFileIsRefusedWithoutRunningMd5sum) {
  const char* target = "/sys/kernel/uevent_seqnum";
  if (access(target, R_OK) != 0) GTEST_SKIP() << target << " is not there to read";
  const std::string link = "sys/0123456789abcdef0123456789abcdef";
  ASSERT_EQ(mkdir((package_.path() + "/sys").c_str(), 0755), 0);
  ASSERT_EQ(symlink(target, (package_.path() + "/" + link).c_str()), 0);
  EXPECT_EQ(check_update_file(link).sentence(), "not stored data: " + link + " is on sysfs");
  EXPECT_TRUE(device_.commands().empty());
}

}  // namespace
