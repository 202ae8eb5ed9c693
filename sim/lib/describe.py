#!/usr/bin/python3
"""The start of a simulated environment command (sim/lib/xenv.bash): brings the
kernel's description of the simulated /dev/mtd5 (sysfs under $MTD_SIM_DIR/root)
up to date with the state folder and applies fail/TOOL_NAME, as the flash tools'
models do before their own work (simflash.run).

Usage: describe.py TOOL_NAME (the name its messages go under).
"""

import sys

import simflash


def main(_tool, _argv):
    return 0


if __name__ == "__main__":
    simflash.run(main, sys.argv[1] if len(sys.argv) > 1 else "describe")
