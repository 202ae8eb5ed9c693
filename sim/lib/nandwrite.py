#!/usr/bin/python3
"""Simulated nandwrite: programs an image into /dev/mtd5 around bad blocks.

Programming ANDs the data into the chip, so writing over unerased data
corrupts it as on real NAND.  A page listed in program-fail fails as the chip
reports it (EIO): the tool erases that eraseblock, with -m marks it bad, and
writes the block's data again from the next good block on.  The armed power
cut (state file powercut) is applied here.
"""

import errno
import os
import signal
import sys

import simflash

USAGE = """\
Usage: nandwrite [OPTION] MTD_DEVICE [INPUTFILE|-]
Writes to the specified MTD device.

  -a, --autoplace         Use auto OOB layout
  -k, --skip-all-ffs      Skip pages that contain only 0xff bytes
  -m, --markbad           Mark blocks bad if write fails
  -n, --noecc             Write without ecc
  -N, --noskipbad         Write without bad block skipping
  -o, --oob               Input contains oob data
  -O, --onlyoob           Input contains oob data and only write the oob part
  -s addr, --start=addr   Set output start address (default is 0)
  --skip-bad-blocks-to-start                          Skip bad blocks when seeking to the start address
  -p, --pad               Pad writes to page size
  -b, --blockalign=1|2|4  Set multiple of eraseblocks to align to
      --input-skip=length Skip |length| bytes of the input file
      --input-size=length Only read |length| bytes of the input file
  -q, --quiet             Don't display progress messages
  -h, --help              Display this help and exit
  -V, --version           Output version information and exit
"""
SHORT_OPTIONS = "ab:hkmnNoOpqs:V"
LONG_OPTIONS = ["autoplace", "blockalign=", "help", "skip-all-ffs", "markbad", "noecc",
                "noskipbad", "oob", "onlyoob", "pad", "quiet", "start=", "version",
                "input-skip=", "input-size=", "skip-bad-blocks-to-start"]
FLAGS = {"-a": "autoplace", "--autoplace": "autoplace", "-n": "noecc", "--noecc": "noecc",
         "-N": "noskipbad", "--noskipbad": "noskipbad", "-o": "oob", "--oob": "oob",
         "-O": "oob", "--onlyoob": "oob", "-p": "pad", "--pad": "pad", "-q": "quiet",
         "--quiet": "quiet", "--skip-bad-blocks-to-start": "seek_skip_bad",
         "-m": "markbad", "--markbad": "markbad"}
# -k changes nothing here: skipping 0xFF pages is what ANDing does anyway.
NUMBERS = {"-s": "start", "--start": "start", "--input-skip": "input_skip",
           "--input-size": "input_size"}


class Request:
    start = 0
    blockalign = 1
    input_skip = 0
    input_size = 0
    autoplace = markbad = noecc = noskipbad = oob = pad = quiet = seek_skip_bad = False
    device = None
    image = "-"


def c_atoi(text):
    digits = text.strip()
    sign = -1 if digits.startswith("-") else 1
    digits = digits.lstrip("+-")
    count = len(digits) - len(digits.lstrip("0123456789"))
    return sign * int(digits[:count]) if count else 0


def apply_options(tool, request, options):
    """Fills request; False when a number did not parse."""

    def other(name, value):
        if name in ("-b", "--blockalign"):
            request.blockalign = c_atoi(value)
        return True

    return simflash.apply_options(tool, request, options, FLAGS, NUMBERS, other)


def check_options(tool, request):
    """mtd-utils' errmsg_die checks: the message text, or None."""
    if request.start < 0:
        return f"Can't specify negative device offset with option -s: {request.start}"
    if request.blockalign <= 0:
        return f"Can't specify negative or zero blockalign with option -b: {request.blockalign}"
    if request.blockalign & (request.blockalign - 1):
        return f"Can't specify a non-power-of-two blockalign with option -b: {request.blockalign}"
    if request.autoplace and request.noecc:
        return "Autoplacement and no-ECC are mutually exclusive"
    if request.pad and request.oob:
        return "Can't pad when oob data is present"
    return None


def parse(tool, argv):
    """The write request, or an exit status when the command line is wrong."""
    parsed = tool.getopt(argv, SHORT_OPTIONS, LONG_OPTIONS)
    if parsed is None:
        return simflash.usage_error(USAGE)
    options, args = parsed
    names = {name for name, _ in options}
    answered = simflash.help_or_version(names, USAGE, {"-V", "--version"}, "nandwrite")
    if answered is not None:
        return answered
    request = Request()
    numbers_ok = apply_options(tool, request, options)
    problem = check_options(tool, request)
    if problem:
        tool.errmsg(problem)
        return 255
    if not 1 <= len(args) <= 2 or not numbers_ok:
        return simflash.usage_error(USAGE)
    if request.oob:
        tool.errmsg("OOB input (-o, -O) is not simulated")
        return 1
    request.device = args[0]
    request.image = args[1] if len(args) == 2 else "-"
    return request


class WriteFailed(Exception):
    """Stops the write; the real tool then reports a partial write."""

    def __init__(self, err=0):
        super().__init__(err)
        self.err = err


def partially_written(tool, err=0):
    tool.sys_errmsg("Data was only partially written due to error", err)
    return 255


def read_input(request):
    """The bytes to write (before padding); raises WriteFailed."""
    try:
        if request.image == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(request.image, "rb") as source:
                data = source.read()
    except IsADirectoryError as err:
        print(f"File I/O error on input: {os.strerror(err.errno)}", file=sys.stderr)
        raise WriteFailed(err.errno) from err
    except OSError as err:
        print(f"{request.image}: {os.strerror(err.errno)}", file=sys.stderr)
        raise WriteFailed(err.errno) from err
    data = data[request.input_skip:]
    if request.input_size:
        if len(data) < request.input_size:
            print(f"Unexpected EOF. Expecting at least {request.input_size - len(data)} more bytes."
                  " Use the padding option.", file=sys.stderr)
            raise WriteFailed()
        data = data[:request.input_size]
    return data


class Writer:
    def __init__(self, tool, request, state, flash):
        self.tool = tool
        self.request = request
        self.state = state
        self.flash = flash
        self.geometry = flash.geometry
        self.unit = self.geometry.block_size * request.blockalign
        self.power_cut = state.power_cut()
        self.programmed = 0
        if self.power_cut and self.power_cut[1] == "group" and os.getpgrp() != os.getsid(0):
            # Outside a session of its own the group is likely the test runner's.
            raise simflash.SimError("powercut in group mode kills the whole process group:"
                                    " start the updater under setsid")

    def block_is_bad(self, offset):
        """Whether the address's eraseblock is bad; raises WriteFailed past the end."""
        block = offset // self.geometry.block_size
        if block >= self.geometry.blocks:
            self.tool.errmsg(simflash.libmtd_bad_block_number(block, self.geometry), "libmtd")
            self.tool.sys_errmsg(f"{self.request.device}: MTD get bad block failed", errno.EINVAL)
            raise WriteFailed(errno.EINVAL)
        return self.flash.is_bad(block)

    def skip_bad_before_start(self, start):
        offset = 0
        while offset <= start:
            if self.block_is_bad(offset):
                start += self.unit
            offset += self.unit
        return start

    def next_good_unit(self, offset):
        """Checks the unit at offset; returns where writing goes on."""
        unit_start = offset - offset % self.unit
        if not self.request.quiet:
            print(f"Writing data to block {unit_start // self.unit} at offset {unit_start:#x}")
        if self.request.noskipbad:
            return offset
        bad = False
        for block_offset in range(unit_start, unit_start + self.unit, self.geometry.block_size):
            if self.block_is_bad(block_offset):
                bad = True
                if not self.request.quiet:
                    print(f"Bad block at {block_offset:x}, {self.request.blockalign} block(s) "
                          f"from {unit_start:x} will be skipped", file=sys.stderr)
            if bad and unit_start + self.unit > self.geometry.size:
                self.tool.errmsg("too many bad blocks, cannot complete request")
                raise WriteFailed()
        return unit_start + self.unit if bad else offset

    def program(self, offset, page):
        """False when the chip reports that programming the page failed."""
        if self.power_cut:
            budget = self.power_cut[0] - self.programmed
            if budget < len(page):
                self.flash.program(offset, page[:max(budget, 0)])
                self.cut_power()
        if not self.flash.program(offset, page):
            return False
        self.programmed += len(page)
        return True

    def failed_write(self, offset, unit_start):
        """Erases the unit holding the page that failed at offset and, with -m, marks the
        page's block bad, as mtd-utils' nandwrite does before it rewrites the unit's data in
        the next one."""
        block_size = self.geometry.block_size
        block = offset // block_size
        sys.stdout.flush()
        self.tool.sys_errmsg(f"MEMWRITE ioctl failed for eraseblock {block} "
                             f"(mtd{simflash.MTD_NUM})", errno.EIO, "libmtd")
        print(f"Erasing failed write from {c_alternate_hex(unit_start)} to "
              f"{c_alternate_hex(unit_start + self.unit - 1)}", file=sys.stderr)
        for erased in range(unit_start // block_size, (unit_start + self.unit) // block_size):
            if not self.flash.erase(erased):
                simflash.report_erase_failure(self.tool, self.request.device, erased, errno.EIO)
        if self.request.markbad:
            print(f"Marking block at {block * block_size:08x} bad", file=sys.stderr)
            self.state.mark_bad(self.flash, block)

    def cut_power(self):
        # One cut per arming, like the one power failure it stands for.
        self.state.disarm_power_cut()
        if self.power_cut[1] == "group":
            os.killpg(0, signal.SIGKILL)
        os.kill(os.getpid(), signal.SIGKILL)

    def write(self, data, offset):
        page_size = self.geometry.page_size
        if self.request.pad and len(data) % page_size:
            data += bytes([simflash.ERASED]) * (page_size - len(data) % page_size)
        # unit_position: where in data the current unit's data starts, to write it again
        # in the next unit when a page of this one fails.
        position, unit_start, unit_position = 0, None, 0
        while position < len(data) and offset < self.geometry.size:
            while unit_start != offset - offset % self.unit:
                unit_start = offset - offset % self.unit
                unit_position = position
                offset = self.next_good_unit(offset)
            if self.program(offset, data[position:position + page_size]):
                position += page_size
                offset += page_size
            else:
                self.failed_write(offset, unit_start)
                position, offset = unit_position, unit_start + self.unit
        if position < len(data):
            raise WriteFailed()
        if self.power_cut:
            self.cut_power()


def c_alternate_hex(value):
    """printf's %#08llx: 0x and zero padding to 8 characters, but a plain 00000000 for 0."""
    return f"{value:#08x}" if value else "00000000"


def fits(tool, request, data, geometry):
    page_size = geometry.page_size
    if not request.pad and len(data) % page_size:
        print("Input file is not page-aligned. Use the padding option.", file=sys.stderr)
        return False
    if len(data) // page_size * page_size > geometry.size - request.start:
        print(f"Image {len(data)} bytes, NAND page {page_size} bytes, OOB area "
              f"{geometry.oob_size} bytes, device size {geometry.size} bytes", file=sys.stderr)
        tool.sys_errmsg("Input file does not fit into device", 0)
        return False
    return True


def main(tool, argv):
    request = parse(tool, argv)
    if isinstance(request, int):
        return request
    state = simflash.State()
    flash = state.open_flash()
    writer = Writer(tool, request, state, flash)
    if not state.node_present(request.device):
        tool.sys_errmsg(request.device, errno.ENOENT)
        return 255
    if request.start % flash.geometry.page_size:
        tool.fail("The start address is not page-aligned !\nThe pagesize of this NAND Flash "
                  f"is {flash.geometry.page_size:#x}.\n")
    try:
        start = request.start
        if request.seek_skip_bad:
            start = writer.skip_bad_before_start(start)
        data = read_input(request)
        if not fits(tool, request, data, flash.geometry):
            return partially_written(tool)
        writer.write(data, start)
    except WriteFailed as failure:
        sys.stdout.flush()
        return partially_written(tool, failure.err)
    return 0


if __name__ == "__main__":
    simflash.run(main, "nandwrite")
