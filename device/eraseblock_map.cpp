#include "device/eraseblock_map.h"

#include <algorithm>

#include <cctype>
#include <string_view>
#include <vector>

#include "sys/text_pieces.h"

namespace {

// mtdinfo prints each eraseblock as " N: OFFSET " then "RO " or three spaces, then "BAD " or
// four spaces, four to a line ("print_region_map" in mtd-utils' ubi-utils/mtdinfo.c).
constexpr std::size_t kEntriesPerLine = 4;
constexpr std::string_view kAmountLabel = "Amount of eraseblocks:";
constexpr std::string_view kMapLine = "Eraseblock map:";

// The lines of `text`, which must end with a line feed; nothing when it does not (the tool
// was cut off).
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return text_pieces(text, '\n');
}

// A header line is "Label: value" with a capitalised label of words. The tool's and libmtd's
// messages ("mtdinfo: error!: ...", "libmtd: error!: ...", an indented "error 5 (...)") are
// not, wherever the streams' buffering put them.
bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (line.empty() || std::isupper(static_cast<unsigned char>(line[0])) == 0 ||
      colon == std::string_view::npos) {
    return false;
  }
  const std::string_view label = line.substr(0, colon);
  return std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '/' || c == '-';
  });
}

// "Amount of eraseblocks:          2043 (33472512 bytes, 31.9 MiB)"
std::optional<std::uint64_t> amount_of_eraseblocks(std::string_view line) {
  if (line.substr(0, kAmountLabel.size()) != kAmountLabel) return std::nullopt;
  const std::vector<std::string_view> words = words_of(line.substr(kAmountLabel.size()), " ");
  if (words.empty()) return std::nullopt;
  return number_of(words[0]);
}

// Walks the map's entries in order, checking each against the one before.
class Map_Reader {
 public:
  explicit Map_Reader(std::uint64_t blocks) : blocks_(blocks) {}

  // Reads one line of entries; false when it is not one. Only the last line may hold fewer
  // than four.
  bool read_line(std::string_view line) {
    if (short_line_seen_) return false;
    const std::vector<std::string_view> words = words_of(line, " ");
    std::size_t on_line = 0;
    for (std::size_t i = 0; i < words.size(); ++on_line) {
      if (!read_entry(words, &i)) return false;
    }
    if (on_line == 0 || on_line > kEntriesPerLine) return false;
    short_line_seen_ = on_line < kEntriesPerLine;
    return true;
  }

  [[nodiscard]] std::uint64_t entries() const { return next_; }
  [[nodiscard]] std::uint64_t bad() const { return bad_; }

 private:
  // "N:" "OFFSET" ["RO"] ["BAD"], from words[*i] on.
  bool read_entry(const std::vector<std::string_view>& words, std::size_t* i) {
    const std::string_view label = words[*i];
    if (label.size() < 2 || label.back() != ':' || *i + 1 >= words.size()) return false;
    const std::optional<std::uint64_t> number = number_of(label.substr(0, label.size() - 1));
    const std::optional<std::uint64_t> offset = number_of(words[*i + 1], 16);
    if (!number || !offset || *number != next_ || !is_evenly_spaced(*offset)) return false;
    *i += 2;
    if (*i < words.size() && words[*i] == "RO") ++*i;
    if (*i < words.size() && words[*i] == "BAD") {
      ++*i;
      if (next_ < blocks_) ++bad_;
    }
    ++next_;
    return true;
  }

  bool is_evenly_spaced(std::uint64_t offset) {
    if (next_ == 0) return offset == 0;
    if (next_ == 1) stride_ = offset;
    return stride_ != 0 && offset / next_ == stride_ && offset % next_ == 0;
  }

  std::uint64_t blocks_;
  std::uint64_t next_ = 0;
  std::uint64_t stride_ = 0;
  std::uint64_t bad_ = 0;
  bool short_line_seen_ = false;
};

}  // namespace

std::optional<std::uint64_t> count_bad_blocks_in_map(const std::string& output,
                                                     std::uint64_t blocks) {
  const std::optional<std::vector<std::string_view>> lines = lines_of(output);
  // A message printed before the report comes first: the report waits in stdio's buffer.
  if (!lines || lines->size() < 3 || (*lines)[0].substr(0, 3) != "mtd" ||
      !number_of((*lines)[0].substr(3))) {
    return std::nullopt;
  }
  std::size_t at = 1;
  std::optional<std::uint64_t> amount;
  for (; at < lines->size() && (*lines)[at] != kMapLine; ++at) {
    if (!is_header_line((*lines)[at])) return std::nullopt;
    if (!amount) amount = amount_of_eraseblocks((*lines)[at]);
  }
  if (!amount || *amount < blocks || at == lines->size()) return std::nullopt;
  Map_Reader map(blocks);
  for (++at; at < lines->size() && !(*lines)[at].empty(); ++at) {
    if (!map.read_line((*lines)[at])) return std::nullopt;
  }
  // The report ends with one empty line; anything after it is a message.
  if (at + 1 != lines->size() || map.entries() != *amount) return std::nullopt;
  return map.bad();
}
