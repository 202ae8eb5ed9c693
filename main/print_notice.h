// print_notice: how the updater reports an outcome on the console.
#ifndef MTD_UPDATE_MAIN_PRINT_NOTICE_H_
#define MTD_UPDATE_MAIN_PRINT_NOTICE_H_

// Prints `message` as five identical lines, so it stands out in a scrolling boot console.
void print_notice(const char* message);

#endif  // MTD_UPDATE_MAIN_PRINT_NOTICE_H_
