#include "device/eraseblock_map.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// What mtd-utils 2.1.5's "mtdinfo /dev/mtd5 -M 2>&1" printed for nandsim partitions in the
// NAND lane (16 KiB eraseblocks, 2043 of them unless named otherwise).
std::string sample(const std::string& name) {
  std::ifstream in(std::string(MTDINFO_SAMPLES) + "/mtdinfo-" + name + ".txt");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

constexpr std::uint64_t kErased = 1784;

// The messages mtd-utils prints when the kernel stops answering MEMGETBADBLOCK at block 1000
// (libmtd's mtd_ioctl_error, then mtdinfo's print_region_map after the map); the map itself
// goes on with the remaining blocks shown as good.
const std::string kQueryFailed =
    "libmtd: error!: MEMGETBADBLOCK ioctl failed for eraseblock 1000 (mtd5)\n"
    "        error 5 (Input/output error)\n"
    "mtdinfo: error!: could not read bad block info\n"
    "         error 5 (Input/output error)\n";

TEST(EraseblockMap, CountsTheBadBlocksOfTheRangeInRealOutputs) {
  struct Case {
    const char* sample;
    std::uint64_t blocks;
    std::optional<std::uint64_t> bad;
  };
  // clang-format off
  const Case cases[] = {
      {"none", kErased, 0},
      {"start", kErased, 1},       // block 0
      {"end", kErased, 1},         // block 1783, the last one erased
      {"inside", kErased, 3},      // blocks 10, 500 and 994
      {"boundary", kErased, 1},    // blocks 1783 and 1784: only the first is erased
      {"boundary", kErased + 1, 2},
      {"past", kErased, 0},        // block 2000
      {"past", 2001, 1},
      {"last", kErased, 0},        // block 2042, the partition's last
      {"last", 2043, 1},
      {"last", 2044, std::nullopt},  // a map of fewer blocks than asked about
      // Held bad by the kernel after a marker that could not be programmed; sysfs's
      // bad_blocks leaves it out.
      {"uncounted", kErased, 1},
      // Block 3, with bad_blocks hidden from sysfs: the map does not need it.
      {"hidden", kErased, 1},
      {"small", 100, 0},           // a 100-block partition
      {"small", kErased, std::nullopt},
      {"no-mtd5", kErased, std::nullopt},  // libmtd's and mtdinfo's messages, status 255
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(count_bad_blocks_in_map(sample(c.sample), c.blocks), c.bad)
        << c.sample << " over " << c.blocks << " blocks";
  }
}

TEST(EraseblockMap, AMapCutShortOrMixedWithMessagesGivesNoCount) {
  const std::string whole = sample("none");
  const std::size_t map_start = whole.find("Eraseblock map:\n");
  ASSERT_NE(map_start, std::string::npos);
  const std::size_t last_line = whole.rfind('\n', whole.size() - 3) + 1;

  struct Case {
    std::string what;
    std::string text;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"nothing", ""},
      {"the header alone, as without -M", whole.substr(0, map_start) + "\n"},
      {"cut after the map's title", whole.substr(0, map_start + 16)},
      {"cut in the middle of a line", whole.substr(0, whole.size() / 2)},
      {"cut at the end of a line", whole.substr(0, whole.find('\n', whole.size() / 2) + 1)},
      {"without the last line of entries", whole.substr(0, last_line) + "\n"},
      {"without the closing empty line", whole.substr(0, whole.size() - 1)},
      {"an entry missing", [&] {
         std::string text = whole;
         const std::size_t at = text.find("   10: 00028000");
         return text.erase(at, text.find("   11:", at) - at);
       }()},
      {"an entry at the wrong offset", [&] {
         std::string text = whole;
         return text.replace(text.find("00028000"), 8, "00029000");
       }()},
      {"an entry numbered out of order", [&] {
         std::string text = whole;
         return text.replace(text.find("   10: "), 7, "   12: ");
       }()},
      {"BAD in place of the offset", [&] {
         std::string text = whole;
         return text.replace(text.find("00028000"), 8, "BAD     ");
       }()},
      {"an entry too many on a line", [&] {
         std::string text = whole;
         return text.insert(text.find("   12: 00030000") - 1, "   99: 00000000        ");
       }()},
      {"the messages of a failed query before the report", kQueryFailed + whole},
      {"the messages between the device's line and the rest of the header",
       whole.substr(0, whole.find('\n') + 1) + kQueryFailed + whole.substr(whole.find('\n') + 1)},
      {"the messages just before the map's title",
       whole.substr(0, map_start) + kQueryFailed + whole.substr(map_start)},
      {"the messages after the report", whole + kQueryFailed},
      {"the messages before the closing empty line",
       whole.substr(0, whole.size() - 1) + kQueryFailed + "\n"},
      {"the messages between two lines of the map",
       whole.substr(0, last_line) + kQueryFailed + whole.substr(last_line)},
      {"the report of another device first", whole + whole},
  };
  // clang-format on
  // The report waits in stdio's 4096-byte buffer; the messages go out unbuffered, so they
  // land wherever a flush left off, mostly inside a line.
  for (std::size_t at = 4096; at < whole.size(); at += 4096) {
    cases.push_back({"the messages after a flush at " + std::to_string(at),
                     whole.substr(0, at) + kQueryFailed + whole.substr(at)});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(count_bad_blocks_in_map(c.text, kErased), std::nullopt) << c.what;
  }
}

}  // namespace
