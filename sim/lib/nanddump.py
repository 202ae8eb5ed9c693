#!/usr/bin/python3
"""Simulated nanddump: reads /dev/mtd5 back, handling bad blocks like the real one.

-l is honoured to the byte; keep it page-aligned for output identical to the
device's tool.
"""

import errno
import os
import sys

import simflash

USAGE = """\
Usage: nanddump [OPTIONS] MTD-device
Dumps the contents of a nand mtd partition.

-h         --help               Display this help and exit
           --version            Output version information and exit
           --bb=METHOD          Choose bad block handling method (see below).
-a         --forcebinary        Force printing of binary data to tty
-c         --canonicalprint     Print canonical Hex+ASCII dump
-f file    --file=file          Dump to file
-l length  --length=length      Length
-n         --noecc              Read without error correction
           --omitoob            Omit OOB data (default)
-o         --oob                Dump OOB data
-p         --prettyprint        Print nice (hexdump)
-q         --quiet              Don't display progress and status messages
-s addr    --startaddress=addr  Start address
           --skip-bad-blocks-to-start
                                Skip bad blocks when seeking to the start address

--bb=METHOD, where METHOD can be `padbad', `dumpbad', or `skipbad':
    padbad:  dump flash data, substituting 0xFF for any bad blocks
    dumpbad: dump flash data, including any bad blocks
    skipbad: dump good data, completely skipping any bad blocks (default)
"""
SHORT_OPTIONS = "acf:hl:nopqs:"
LONG_OPTIONS = ["help", "version", "bb=", "forcebinary", "canonicalprint", "file=", "length=",
                "noecc", "omitoob", "oob", "prettyprint", "quiet", "startaddress=",
                "skip-bad-blocks-to-start"]
FLAGS = {"-a": "forcebinary", "--forcebinary": "forcebinary", "-o": "oob", "--oob": "oob",
         "--omitoob": "omitoob", "-q": "quiet", "--quiet": "quiet", "-p": "pretty",
         "--prettyprint": "pretty", "-c": "pretty", "--canonicalprint": "pretty",
         "--skip-bad-blocks-to-start": "seek_skip_bad"}
NUMBERS = {"-s": "start", "--startaddress": "start", "-l": "length", "--length": "length"}
BAD_BLOCK_METHODS = ("padbad", "dumpbad", "skipbad")


class Request:
    start = 0
    length = 0
    bb = "skipbad"
    file = None
    forcebinary = oob = omitoob = quiet = pretty = seek_skip_bad = False
    device = None


def apply_options(tool, request, options):
    """Fills request; False when an option value is wrong."""

    def other(name, value):
        if name in ("-f", "--file"):
            request.file = value
        elif name == "--bb":
            request.bb = value
            return value in BAD_BLOCK_METHODS
        return True

    return simflash.apply_options(tool, request, options, FLAGS, NUMBERS, other)


def check_options(request):
    """mtd-utils' errmsg_die checks: the message text, or None."""
    if request.start < 0:
        return f"Can't specify negative offset with option -s: {request.start}"
    if request.length < 0:
        return f"Can't specify negative length with option -l: {request.length}"
    if request.oob and request.omitoob:
        return "--oob and --oomitoob are mutually exclusive"
    return None


def parse(tool, argv):
    """The dump request, or an exit status when the command line is wrong."""
    parsed = tool.getopt(argv, SHORT_OPTIONS, LONG_OPTIONS)
    if parsed is None:
        return simflash.usage_error(USAGE)
    options, args = parsed
    names = {name for name, _ in options}
    answered = simflash.help_or_version(names, USAGE, {"--version"}, "nanddump")
    if answered is not None:
        return answered
    request = Request()
    ok = apply_options(tool, request, options)
    problem = check_options(request)
    if problem:
        tool.errmsg(problem)
        return 255
    if len(args) != 1 or not ok:
        return simflash.usage_error(USAGE)
    if request.pretty:
        tool.errmsg("hex dumps (-p, -c) are not simulated; dump raw data and use hexdump")
        return 1
    request.device = args[0]
    return request


def open_output(request):
    """The binary output stream, or None after reporting why not."""
    if request.file is not None:
        try:
            return open(request.file, "wb")
        except OSError as err:
            print(f"{request.file}: {os.strerror(err.errno)}", file=sys.stderr)
            return None
    if not request.forcebinary and os.isatty(sys.stdout.fileno()):
        print("Not printing binary garbage to tty. Use '-a'\nor '--forcebinary' to override.",
              file=sys.stderr)
        return None
    return sys.stdout.buffer


def report_geometry(flash, start, end):
    geometry = flash.geometry
    for line in ("ECC failed: 0", "ECC corrected: 0", f"Number of bad blocks: {len(flash.bad)}",
                 "Number of bbt blocks: 0",
                 f"Block size {geometry.block_size}, page size {geometry.page_size}, "
                 f"OOB size {geometry.oob_size}",
                 f"Dumping data starting at 0x{start:08x} and ending at 0x{end:08x}..."):
        print(line, file=sys.stderr)


def skip_bad_before_start(flash, start):
    offset = 0
    while offset <= start and offset < flash.geometry.size:
        if flash.is_bad(offset // flash.geometry.block_size):
            start += flash.geometry.block_size
        offset += flash.geometry.block_size
    return start


def dump(request, flash, out, start, end):
    geometry = flash.geometry
    offset = start
    while offset < end:
        block, within = divmod(offset, geometry.block_size)
        bad = request.bb != "dumpbad" and flash.is_bad(block)
        if bad and request.bb == "skipbad":
            # The bad block's length is made up from the blocks after it.
            end = min(end + geometry.block_size, geometry.size)
            offset += geometry.block_size - within
            continue
        count = min(geometry.page_size, end - offset)
        if bad:
            out.write(bytes([simflash.ERASED]) * count)
        else:
            out.write(flash.read(offset, count))
        if request.oob:
            spare = flash.oob(offset)
            out.write(bytes([simflash.ERASED]) * len(spare) if bad else spare)
        offset += geometry.page_size


def main(tool, argv):
    request = parse(tool, argv)
    if isinstance(request, int):
        return request
    state = simflash.State()
    flash = state.open_flash()
    if not state.node_present(request.device):
        print(f"{request.device}: {os.strerror(errno.ENOENT)}", file=sys.stderr)
        return 1
    out = open_output(request)
    if out is None:
        return 1
    start = request.start
    if request.seek_skip_bad:
        if request.bb != "skipbad":
            print("--skip-bad-blocks-to-start is only valid with --bb=skipbad", file=sys.stderr)
            return 1
        start = skip_bad_before_start(flash, start)
    if start % flash.geometry.page_size:
        print("the start address (-s parameter) is not page-aligned!\n"
              f"The pagesize of this NAND Flash is {flash.geometry.page_size:#x}.",
              file=sys.stderr)
        return 1
    end = start + request.length if request.length else flash.geometry.size
    end = min(end, flash.geometry.size)
    if not request.quiet:
        report_geometry(flash, start, end)
    dump(request, flash, out, start, end)
    out.flush()
    return 0


if __name__ == "__main__":
    simflash.run(main, "nanddump")
