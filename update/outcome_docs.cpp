// outcome_docs: prints, from the table of outcomes, what mtd-update(8) and the two scripts
// that start the updater must say of them, for outcome_docs_test.sh to compare. A test tool,
// never installed.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "update/outcomes.h"

namespace {

std::string times_word(int times) {
  switch (times) {
    case 1: return "once";
    case 3: return "three times";
    case 5: return "five times";
  }
  return std::to_string(times) + " times";
}

// The line as the page names it: bold, with the placeholder in italics where it has one.
std::string page_term(const Fixed_Line& line) {
  std::string text = line.text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.find("%s");
  if (line.placeholder == nullptr || at == std::string::npos) return ".B " + text;
  return ".BI " + text.substr(0, at) + " " + line.placeholder + " " + text.substr(at + 2);
}

// OUTPUT: the list of fixed lines on standard output.
void print_fixed_lines() {
  for (const Fixed_Line& line : kFixedLines) {
    printf(".TP\n%s\n(%s%s) %s\n", page_term(line).c_str(), times_word(line.times).c_str(),
           line.by_check ? ", also by \\-\\-check" : "", line.page);
  }
}

// OUTPUT: how each summary line begins, once each, in the order the page lists them.
void print_summaries() {
  std::set<std::string> printed;
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.summary != nullptr && printed.insert(outcome.summary).second) {
      printf("%s\n", outcome.summary);
    }
  }
}

// EXIT STATUS: the list under --exit-code.
void print_exit_statuses() {
  for (const Exit_Status& entry : kExitStatuses)
    printf(".TP\n.B %d\n%s\n", entry.status, entry.page);
}

// The shell function by which the USB handler and the fleet module name the updater's status.
void print_shell_function() {
  puts("outcome() {\n    case $1 in");
  for (const Exit_Status& entry : kExitStatuses) {
    printf("        %d) echo \"%s\" ;;\n", entry.status, entry.word);
  }
  puts("        *) echo \"the updater ended with status $1\" ;;\n    esac\n}");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "fixed-lines") {
    print_fixed_lines();
  } else if (what == "summaries") {
    print_summaries();
  } else if (what == "exit-statuses") {
    print_exit_statuses();
  } else if (what == "shell") {
    print_shell_function();
  } else {
    fputs("usage: outcome_docs fixed-lines|summaries|exit-statuses|shell\n", stderr);
    return 2;
  }
  return 0;
}
