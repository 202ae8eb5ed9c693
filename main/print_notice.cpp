#include "main/print_notice.h"

#include <cstdio>

void print_notice(const char* message) {
  for (int i = 0; i < 5; ++i) puts(message);
}

void print_reason(const std::string& reason) {
  // On a console both streams interleave: the lines before the reason come first.
  fflush(stdout);
  fprintf(stderr, "mtd-update: %s\n", reason.c_str());
}
