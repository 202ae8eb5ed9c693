// print_notice: how the updater reports an outcome on the console.
#ifndef MTD_UPDATE_UPDATE_PRINT_NOTICE_H_
#define MTD_UPDATE_UPDATE_PRINT_NOTICE_H_

#include <string>

// Prints `message` as five identical lines, so it stands out in a scrolling boot console.
void print_notice(const char* message);

// Prints "mtd-update: `reason`" as one line on standard error, control characters escaped
// (escaped_text): why a step refused, where the fixed notice does not say. Standard output
// keeps only the fixed lines.
void print_reason(const std::string& reason);

#endif  // MTD_UPDATE_UPDATE_PRINT_NOTICE_H_
