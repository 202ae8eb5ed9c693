// Problem: why something could not be done, as every layer reports it. A function that can
// fail returns one (a value it also gives goes through an out-parameter), and a
// default-constructed Problem means nothing went wrong. Its sentence is for people: a whole
// clause naming its subject ("manifest.xml.sig is missing"), which a caller may put context
// before but never rewrites. Its code is for callers that act on what went wrong: one exists
// only because some caller branches on it. Nothing below the programs prints a Problem; the
// update sequence and the programs' main()s decide what a person sees.
#ifndef MTD_UPDATE_SYS_PROBLEM_H_
#define MTD_UPDATE_SYS_PROBLEM_H_

#include <string>
#include <utility>

enum class Problem_Code {
  kNone,     // nothing went wrong
  kFailed,   // anything no caller tells apart from the rest
  kMissing,  // nothing stands at the path: a caller may allow the absence (no keys folder)
             // or name it in words of its own (an unsigned package)
};

// [[nodiscard]]: a Problem that nobody looks at is an error that passes for success, and the
// build (-Werror=unused-result) fails on one.
class [[nodiscard]] Problem {
 public:
  Problem() = default;
  Problem(Problem_Code code, std::string sentence) : code_(code), sentence_(std::move(sentence)) {}
  // A problem no caller tells apart from the rest: kFailed.
  explicit Problem(std::string sentence) : Problem(Problem_Code::kFailed, std::move(sentence)) {}

  // True when something went wrong.
  explicit operator bool() const { return code_ != Problem_Code::kNone; }
  [[nodiscard]] Problem_Code code() const { return code_; }
  // "" when nothing went wrong.
  [[nodiscard]] const std::string& sentence() const { return sentence_; }

 private:
  Problem_Code code_ = Problem_Code::kNone;
  std::string sentence_;
};

#endif  // MTD_UPDATE_SYS_PROBLEM_H_
