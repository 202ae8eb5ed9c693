/*
 * Reads a flash partition's geometry from the text attributes in its sysfs folder and judges
 * whether an image fits the eraseblocks the update erases. read_mtd_geometry turns each attribute
 * into a number, using 0 or nothing when an attribute is missing or not plain decimal.
 * image_misfit checks that geometry together with a bad-block count and the image size, and
 * returns the first reason the image cannot be written.
 */
#include "device/mtd_geometry.h"

#include <sys/stat.h>

#include "sys/regular_file.h"
#include "sys/text_pieces.h"

namespace {

// One sysfs attribute: decimal digits and a line feed; nothing for anything else.
std::optional<std::uint64_t> read_number(const std::string& path) {
  // An attribute takes a page at most.
  std::string text;
  // A read that does not succeed leaves this one attribute unknown rather than failing the whole
  // folder.
  if (read_regular_file(path, 4096, &text)) return std::nullopt;
  // Only the text before the first line feed is parsed; with no line feed, find gives npos and the
  // whole text is taken.
  return number_of(text.substr(0, text.find('\n')));
}

std::string bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

}  // namespace

std::optional<Mtd_Geometry> read_mtd_geometry(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  Mtd_Geometry geometry;
  // A size of 0 is as unknown as a missing one: the fit check refuses both.
  geometry.size = read_number(folder + "/size").value_or(0);
  geometry.erase_size = read_number(folder + "/erasesize").value_or(0);
  geometry.write_size = read_number(folder + "/writesize").value_or(0);
  // Kept optional so that an absent attribute stays apart from a count of zero.
  geometry.bad_blocks = read_number(folder + "/bad_blocks");
  return geometry;
}

Problem image_misfit(const Mtd_Geometry& geometry, const std::optional<Bad_Block_Count>& bad,
                     std::uint64_t image_size) {
  // This check runs first because the lines below divide and take a remainder by these sizes.
  if (geometry.size == 0 || geometry.erase_size == 0 || geometry.write_size == 0) {
    return Problem("the kernel does not tell the size, eraseblock size and page size of " +
                   firmware_device());
  }
  // A trailing partial eraseblock is dropped: 2048 * 131072 bytes over 131072 gives 2048 blocks.
  const std::uint64_t blocks = geometry.size / geometry.erase_size;
  if (blocks < kErasedBlocks) {
    return Problem(firmware_device() + " has " + std::to_string(blocks) +
                   " eraseblocks, fewer than the " + std::to_string(kErasedBlocks) +
                   " the update erases");
  }
  // A size of 1049576 leaves 1000 over 512 pages of 2048 bytes, so it is refused.
  if (image_size % geometry.write_size != 0) {
    return Problem("image is " + bytes(image_size) + ", not a whole number of " +
                   std::to_string(geometry.write_size) + "-byte pages");
  }
  if (!bad) {
    return Problem(
        "neither mtdinfo's eraseblock map nor sysfs bad_blocks tells the bad blocks of " +
        firmware_device());
  }
  // Clamped at zero so that more bad blocks than erased ones cannot wrap the unsigned count: 3 bad
  // leave 1781 good, and 5000 leave 0.
  const std::uint64_t good_blocks = bad->blocks < kErasedBlocks ? kErasedBlocks - bad->blocks : 0;
  // With 1781 good blocks this is 1781 * 131072 = 233439232 bytes.
  const std::uint64_t room = good_blocks * geometry.erase_size;
  if (image_size > room) {
    return Problem("image is " + bytes(image_size) + ", more than the " + bytes(room) + " of the " +
                   std::to_string(kErasedBlocks) + " erased eraseblocks with " +
                   std::to_string(bad->blocks) + " bad (" + bad->source + ")");
  }
  return {};
}
