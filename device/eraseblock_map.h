// Reads the eraseblock map of mtd-utils' "mtdinfo DEVICE -M": the kernel's answer, block by
// block, to whether each eraseblock is bad. Parses text only; running the tool is the caller's.
#ifndef MTD_UPDATE_DEVICE_ERASEBLOCK_MAP_H_
#define MTD_UPDATE_DEVICE_ERASEBLOCK_MAP_H_

#include <cstdint>
#include <optional>
#include <string>

// How many of eraseblocks 0 to `blocks` - 1 the map marks BAD. `output` is what mtdinfo
// printed on standard output and standard error together. Nothing comes back unless it is
// one whole, well-formed report and nothing else: the "mtdN" line, the header, "Eraseblock
// map:", an entry for each eraseblock the header's "Amount of eraseblocks" counts (at least
// `blocks` of them), in order at evenly spaced offsets, and the closing empty line.
// mtdinfo exits 0 with a complete-looking map when the kernel stops answering part-way: the
// blocks it could not ask about show as good, and only its messages among the lines say so.
std::optional<std::uint64_t> count_bad_blocks_in_map(const std::string& output,
                                                     std::uint64_t blocks);

#endif  // MTD_UPDATE_DEVICE_ERASEBLOCK_MAP_H_
