#!/usr/bin/python3
"""Brings the kernel's description of the simulated /dev/mtd5 (sysfs under
$MTD_SIM_DIR/root) up to date with the state folder.  Every simulated tool runs
it first, so a test that changed the geometry, the bad blocks or no-device sees
the description follow on the next call of any tool.

Usage: describe.py TOOL_NAME (the name its messages go under).
"""

import sys

import simflash


def main(_tool, _argv):
    simflash.State().describe()
    return 0


if __name__ == "__main__":
    simflash.run(main, sys.argv[1] if len(sys.argv) > 1 else "describe")
