// How far one long phase of an update has come (the image's digest, the erase, the write, the
// read-back), as the console shows it: on a terminal one line rewritten in place, elsewhere (a
// log, the USB handler's capture) a line at each tenth. It only makes the text; writing it is
// print_progress's.
#ifndef MTD_UPDATE_DEVICE_PROGRESS_H_
#define MTD_UPDATE_DEVICE_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <string>

// Where progress goes, and whether that is a terminal. No stream: progress is not shown.
struct Progress_Console {
  FILE* stream = nullptr;
  bool terminal = false;
};

// One phase: "write: 40%". Its percentages only rise; at most 11 lines off a terminal.
class Progress {
 public:
  // `total` units make the phase whole: bytes, eraseblocks; none is whole at once.
  Progress(std::string phase, std::uint64_t total, bool terminal);

  // The text that shows `done` of the total units; "" when the console shows that already.
  std::string advance(std::uint64_t done);
  // The text that shows the phase whole and ends its line.
  std::string finish();
  // The text that ends the phase where it stands, short of whole (it failed): on a terminal
  // the newline under the open line.
  std::string stop();
  // Around a tool's message on a terminal: the newline before it, so that it stands on a line
  // of its own, and the phase's line shown again after it. "" off a terminal.
  std::string before_message();
  std::string after_message();

 private:
  [[nodiscard]] std::string line(int percent) const;

  std::string phase_;
  std::uint64_t total_;
  bool terminal_;
  int shown_ = -1;     // the percentage last shown; -1 before the first line
  bool open_ = false;  // a terminal line without its newline stands
};

// Writes `text` to `console` at once: the tools the updater starts write to the same console.
void print_progress(const Progress_Console& console, const std::string& text);

#endif  // MTD_UPDATE_DEVICE_PROGRESS_H_
