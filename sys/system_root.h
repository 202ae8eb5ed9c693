// The system root a program of this project runs under: the prefix of every path of the
// system it reads or writes (/sys, /run, /proc/meminfo, /dev/log, the trusted keys, the lock,
// the device node).
#ifndef MTD_UPDATE_SYS_SYSTEM_ROOT_H_
#define MTD_UPDATE_SYS_SYSTEM_ROOT_H_

#include <string>

// "", the machine's own, in a product build, whatever the environment holds: the updater runs
// as root, and nothing its caller sets may move its keys folder or its lock. A test build
// (MTD_UPDATE_TEST_ROOT) takes it from the environment variable MTD_UPDATE_SYSTEM_ROOT, where
// each test's simulated device names a folder of its own; "" without it.
std::string system_root();

#endif  // MTD_UPDATE_SYS_SYSTEM_ROOT_H_
