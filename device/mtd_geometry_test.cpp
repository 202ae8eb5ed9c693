/*
 * Checks image_misfit against a table of geometries, bad-block counts and image sizes, comparing
 * each result's sentence with the expected one. It also checks read_mtd_geometry against attribute
 * files written into a scratch folder, including missing, hexadecimal, negative and non-numeric
 * values. The expected sentences spell out /dev/mtd5 and 1784, so they hold for the default
 * partition and erase count.
 */
#include "device/mtd_geometry.h"

#include <gtest/gtest.h>

#include "tests/scratch_files.h"

namespace {

// 2048-byte pages, 128 KiB eraseblocks.
Mtd_Geometry chip(std::uint64_t blocks) { return {blocks * 131072, 131072, 2048, std::nullopt}; }

// Every count here names "map" as its source, which is why each room sentence ends in "(map)".
std::optional<Bad_Block_Count> bad(std::uint64_t blocks) { return Bad_Block_Count{blocks, "map"}; }

// The rows also show the order of the checks: "one block short" has no bad count, yet it reports
// the block shortage, because that check comes before the bad-count check.
TEST(MtdGeometry, ImageFitsOnlyWholePagesInTheGoodBlocksOfTheErasedRange) {
  // An empty misfit means the image fits, since the sentence of a fitting result is compared with
  // "".
  struct Case {
    const char* what;
    Mtd_Geometry geometry;
    std::optional<Bad_Block_Count> bad;
    std::uint64_t image_size;
    const char* misfit;
  };
  // clang-format off
  const Case cases[] = {
      {"one page", chip(2048), bad(0), 2048, ""},
      {"the whole erased range", chip(2048), bad(0), 1784 * 131072ull, ""},
      {"exactly the partition's erased range", chip(1784), bad(0), 1784 * 131072ull, ""},
      {"the good blocks of the range, exactly", chip(2048), bad(3), 1781 * 131072ull, ""},
      {"a page past the erased range", chip(2048), bad(0), 1784 * 131072ull + 2048,
       "image is 233834496 bytes, more than the 233832448 bytes of the 1784 erased eraseblocks "
       "with 0 bad (map)"},
      {"bad blocks push it past", chip(2048), bad(3), 1781 * 131072ull + 2048,
       "image is 233441280 bytes, more than the 233439232 bytes of the 1784 erased "
       "eraseblocks with 3 bad (map)"},
      {"one bad block and the whole range", chip(2048), bad(1), 1784 * 131072ull,
       "image is 233832448 bytes, more than the 233701376 bytes of the 1784 erased "
       "eraseblocks with 1 bad (map)"},
      {"every block bad", chip(2048), bad(5000), 2048,
       "image is 2048 bytes, more than the 0 bytes of the 1784 erased eraseblocks with 5000 "
       "bad (map)"},
      {"bad blocks not known", chip(2048), std::nullopt, 2048,
       "neither mtdinfo's eraseblock map nor sysfs bad_blocks tells the bad blocks of "
       "/dev/mtd5"},
      {"half a page", chip(2048), bad(0), 1049576,
       "image is 1049576 bytes, not a whole number of 2048-byte pages"},
      {"small partition", chip(100), bad(0), 2048,
       "/dev/mtd5 has 100 eraseblocks, fewer than the 1784 the update erases"},
      {"one block short", chip(1783), std::nullopt, 2048,
       "/dev/mtd5 has 1783 eraseblocks, fewer than the 1784 the update erases"},
      {"page size unknown", {1784 * 131072ull, 131072, 0, 0}, bad(0), 2048,
       "the kernel does not tell the size, eraseblock size and page size of /dev/mtd5"},
      {"eraseblock size unknown", {1784 * 131072ull, 0, 2048, 0}, bad(0), 2048,
       "the kernel does not tell the size, eraseblock size and page size of /dev/mtd5"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The case's description is streamed into the failure message so that a failing row can be
    // found.
    EXPECT_EQ(image_misfit(c.geometry, c.bad, c.image_size).sentence(), c.misfit) << c.what;
  }
}

TEST(MtdGeometry, ReadsTheKernelsDescriptionOfAPartition) {
  // Attribute files are written under this scratch folder; it starts empty, so the first read
  // finds no mtd5 folder and gives nothing.
  const Scratch_Folder sysfs;
  EXPECT_FALSE(read_mtd_geometry(sysfs.path() + "/mtd5"));

  sysfs.write("mtd5/size", "268435456\n");
  sysfs.write("mtd5/erasesize", "131072\n");
  sysfs.write("mtd5/writesize", "2048\n");
  sysfs.write("mtd5/bad_blocks", "7\n");
  const std::optional<Mtd_Geometry> described = read_mtd_geometry(sysfs.path() + "/mtd5");
  ASSERT_TRUE(described);
  EXPECT_EQ(described->size, 268435456u);
  EXPECT_EQ(described->erase_size, 131072u);
  EXPECT_EQ(described->write_size, 2048u);
  // Comparing the optional with 7u holds only when it contains 7.
  EXPECT_EQ(described->bad_blocks, 7u);

  // A kernel without the count, and values that are not plain decimal numbers.
  sysfs.write("old/size", "268435456\n");
  // Hexadecimal is not plain decimal, so the eraseblock size reads as 0, the unknown value.
  sysfs.write("old/erasesize", "0x20000\n");
  // A sign is refused too, which also gives 0.
  sysfs.write("old/writesize", "-2048\n");
  const std::optional<Mtd_Geometry> old = read_mtd_geometry(sysfs.path() + "/old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->size, 268435456u);
  EXPECT_EQ(old->erase_size, 0u);
  EXPECT_EQ(old->write_size, 0u);
  // No bad_blocks file was written here, so the count is absent rather than zero.
  EXPECT_EQ(old->bad_blocks, std::nullopt);

  // A count that is not a number is no count either.
  sysfs.write("odd/size", "268435456\n");
  // A file that exists but holds a word gives an absent count, the same as a missing file.
  sysfs.write("odd/bad_blocks", "three\n");
  const std::optional<Mtd_Geometry> odd = read_mtd_geometry(sysfs.path() + "/odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->bad_blocks, std::nullopt);
}

}  // namespace
