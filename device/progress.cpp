#include "device/progress.h"

#include <algorithm>
#include <utility>

Progress::Progress(std::string phase, std::uint64_t total, bool terminal)
    : phase_(std::move(phase)), total_(total), terminal_(terminal) {}

std::string Progress::line(int percent) const {
  return phase_ + ": " + std::to_string(percent) + "%";
}

std::string Progress::advance(std::uint64_t done) {
  // Whole only by finish: a tool that counts one block more than it was asked for, or a
  // write that skips bad blocks past the image's end, has not ended by that.
  const int percent =
      total_ == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(done * 100 / total_, 99));
  if (terminal_) {
    if (percent <= shown_) return "";
    shown_ = percent;
    open_ = true;
    return "\r" + line(percent);
  }
  // A log gets the tenths themselves, each once.
  const int tenth = percent / 10 * 10;
  if (tenth <= shown_) return "";
  shown_ = tenth;
  return line(tenth) + "\n";
}

std::string Progress::finish() {
  if (terminal_) {
    open_ = false;
    shown_ = 100;
    return "\r" + line(100) + "\n";
  }
  if (shown_ == 100) return "";
  shown_ = 100;
  return line(100) + "\n";
}

std::string Progress::stop() {
  if (!open_) return "";
  open_ = false;
  return "\n";
}

std::string Progress::before_message() { return stop(); }

std::string Progress::after_message() {
  if (!terminal_ || shown_ < 0 || shown_ == 100) return "";
  open_ = true;
  return "\r" + line(shown_);
}

void print_progress(const Progress_Console& console, const std::string& text) {
  if (console.stream == nullptr || text.empty()) return;
  fputs(text.c_str(), console.stream);
  fflush(console.stream);
}
