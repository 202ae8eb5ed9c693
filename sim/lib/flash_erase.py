#!/usr/bin/python3
"""Simulated flash_erase: erases eraseblocks of /dev/mtd5, skipping bad ones.

A block listed in the state file erase-fail is refused by the chip: the tool
reports the MTD erase failure, leaves the block's data as it was and goes on.
"""

import errno
import sys

import simflash

USAGE = """\
Usage: flash_erase [options] MTD_DEVICE <start offset> <block count>
Erase blocks of the specified MTD device.
Specify a count of 0 to erase to end of device.

  -j, --jffs2       format the device for jffs2
  -N, --noskipbad   don't skip bad blocks
  -u, --unlock      unlock sectors before erasing
  -q, --quiet       do not display progress messages
      --silent      same as --quiet
      --help        display this help and exit
      --version     output version information and exit
"""
LONG_OPTIONS = ["jffs2", "noskipbad", "quiet", "silent", "unlock", "help", "version"]
MISSING = ["no MTD device specified", "no start erase block specified",
           "no erase block count specified"]
TRY_HELP = "Try `--help' for more information"


class Request:
    quiet = False
    noskipbad = False
    device = None
    start = 0
    count = 0


def parse(tool, argv):
    """The erase request, or an exit status when the command line is wrong."""
    parsed = tool.getopt(argv, "jNqu", LONG_OPTIONS)
    if parsed is None:
        tool.errmsg(TRY_HELP)
        return 255
    options, args = parsed
    names = {name for name, _ in options}
    answered = simflash.help_or_version(names, USAGE, {"--version"}, "flash_erase")
    if answered is not None:
        return answered
    if names & {"-j", "--jffs2"}:
        tool.errmsg("JFFS2 cleanmarkers (-j) are not simulated")
        return 1
    request = Request()
    request.quiet = bool(names & {"-q", "--quiet", "--silent"})
    request.noskipbad = bool(names & {"-N", "--noskipbad"})
    if len(args) != 3:
        # The real tool's switch falls through from the first missing word on.
        for message in MISSING[len(args) if len(args) < 3 else 0:]:
            tool.errmsg(message)
        tool.errmsg(TRY_HELP)
        return 255
    request.device = args[0]
    request.start = tool.number(args[1], "strtoull")
    request.count = tool.number(args[2], "strtoul")
    if request.start is None or request.count is None:
        tool.errmsg(TRY_HELP)
        return 255
    return request


class Eraser:
    def __init__(self, tool, request, flash):
        self.tool = tool
        self.request = request
        self.flash = flash
        self.geometry = flash.geometry
        self.first = request.start // self.geometry.block_size
        self.count = request.count or self.geometry.blocks - self.first

    def progress(self, offset, block):
        if not self.request.quiet:
            percent = (block - self.first) * 100 // self.count
            sys.stdout.write(f"\rErasing {self.geometry.block_size // 1024} Kibyte @ "
                             f"{offset:x} -- {percent:2d} % complete ")

    def run(self):
        offset = self.first * self.geometry.block_size
        for block in range(self.first, self.first + self.count):
            offset = block * self.geometry.block_size
            beyond = block >= self.geometry.blocks
            if not self.request.noskipbad:
                if beyond:
                    sys.stdout.flush()
                    self.tool.errmsg(simflash.libmtd_bad_block_number(block, self.geometry),
                                     "libmtd")
                    self.tool.errmsg(f"{self.request.device}: MTD get bad block failed")
                    return 255
                if self.flash.is_bad(block):
                    if not self.request.quiet:
                        print(f"flash_erase: Skipping bad block at {offset:08x}")
                    continue
            self.progress(offset, block)
            if beyond:
                sys.stdout.flush()
                self.tool.errmsg(simflash.libmtd_bad_block_number(block, self.geometry), "libmtd")
                self.tool.sys_errmsg(f"{self.request.device}: MTD Erase failure", errno.EINVAL)
            elif not self.flash.erase(block):
                # The driver refuses a bad block; a failing one reports EIO and keeps its
                # data.  The real tool goes on with the next block and still exits 0.
                sys.stdout.flush()
                simflash.report_erase_failure(self.tool, self.request.device, block, errno.EIO)
        self.progress(offset, self.first + self.count)
        if not self.request.quiet:
            print()
        return 0


def main(tool, argv):
    request = parse(tool, argv)
    if isinstance(request, int):
        return request
    state = simflash.State()
    flash = state.open_flash()
    if not state.node_present(request.device):
        tool.sys_errmsg(request.device, errno.ENOENT)
        return 255
    if request.count == 0 and request.start // flash.geometry.block_size >= flash.geometry.blocks:
        return 0
    return Eraser(tool, request, flash).run()


if __name__ == "__main__":
    simflash.run(main, "flash_erase")
