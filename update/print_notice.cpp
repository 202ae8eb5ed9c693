#include "update/print_notice.h"

#include <cstdio>

#include "sys/escaped_text.h"

void print_notice(const char* message) {
  for (int i = 0; i < 5; ++i) puts(message);
}

void print_reason(const std::string& reason) {
  // On a console both streams interleave: the lines before the reason come first.
  fflush(stdout);
  fprintf(stderr, "mtd-update: %s\n", escaped_text(reason).c_str());
}
