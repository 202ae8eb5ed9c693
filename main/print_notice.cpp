#include "main/print_notice.h"

#include <cstdio>

void print_notice(const char* message) {
  for (int i = 0; i < 5; ++i) puts(message);
}
