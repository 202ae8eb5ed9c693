// Run_Lock: one update at a time on a device. Held from before the environment is read
// until the run and every tool it started have ended, so a second updater sees the record the
// first one left and never writes while one of its tools still does.
#ifndef MTD_UPDATE_UPDATE_RUN_LOCK_H_
#define MTD_UPDATE_UPDATE_RUN_LOCK_H_

#include <string>

#include "sys/regular_file.h"

class Run_Lock {
 public:
  // Takes the lock; when another update holds it, says so once on standard error and waits
  // until it is free. When no lock can be taken at all, says so on standard error and lets
  // the run go on without one. The lock file and the device node are looked for under
  // `system_root` ("" on a device).
  explicit Run_Lock(const std::string& system_root);
  Run_Lock(const Run_Lock&) = delete;
  Run_Lock& operator=(const Run_Lock&) = delete;

 private:
  File_Descriptor file_;
};

#endif  // MTD_UPDATE_UPDATE_RUN_LOCK_H_
