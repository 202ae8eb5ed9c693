// The flash partition's geometry as the kernel describes it, and whether an image fits the
// range the update erases. Reads sysfs files only; it never opens the device.
#ifndef MTD_UPDATE_DEVICE_MTD_GEOMETRY_H_
#define MTD_UPDATE_DEVICE_MTD_GEOMETRY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "sys/problem.h"

// The partition the firmware is written to, as the kernel names it under /dev and
// /sys/class/mtd ("mtd5" unless the build sets MTD_UPDATE_PARTITION); the device node is
// "/dev/" followed by it.
constexpr const char* kFirmwarePartition = MTD_UPDATE_PARTITION;

// The update erases this many eraseblocks from the start of the firmware partition, whatever
// the partition's size (1784 unless the build sets MTD_UPDATE_ERASE_BLOCKS; the build states
// it once, for the pack script and the manual pages too).
constexpr std::uint64_t kErasedBlocks = MTD_UPDATE_ERASE_BLOCKS;

// "/dev/mtd5" by default: the firmware partition's device node, as the tools are given it.
inline std::string firmware_device() { return std::string("/dev/") + kFirmwarePartition; }

// What the kernel says about a partition, in bytes and blocks. A size the kernel did not
// give, or gave in a form that is not a decimal number, is 0; such a count is nothing.
struct Mtd_Geometry {
  std::uint64_t size = 0;
  std::uint64_t erase_size = 0;
  std::uint64_t write_size = 0;
  // Of the whole partition, and only of the blocks marked bad on the chip: a block the
  // kernel holds bad after a marker it could not program is left out. Kernels older than
  // the attribute give none.
  std::optional<std::uint64_t> bad_blocks;
};

// The bad blocks among the eraseblocks the update erases, as far as `source` can tell: a
// count of the whole partition stands in for the range's, and is never smaller.
struct Bad_Block_Count {
  std::uint64_t blocks = 0;
  std::string source;
};

// Reads `size`, `erasesize`, `writesize` and `bad_blocks` from a partition's sysfs folder
// (such as /sys/class/mtd/mtd5); nothing when the folder does not exist.
std::optional<Mtd_Geometry> read_mtd_geometry(const std::string& folder);

// Why an image of `image_size` bytes cannot be written into the erased range of a partition
// of this geometry with `bad` bad blocks in that range; nothing when it can. An
// image larger than the good blocks of that range would spill past it onto data that was
// never erased, and one that is not whole pages is refused by the write tool after the
// erase. Without a count nothing is known to fit.
Problem image_misfit(const Mtd_Geometry& geometry, const std::optional<Bad_Block_Count>& bad,
                     std::uint64_t image_size);

#endif  // MTD_UPDATE_DEVICE_MTD_GEOMETRY_H_
