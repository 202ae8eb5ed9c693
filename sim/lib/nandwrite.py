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
import stat
import sys

import simflash

# The options the updater, the tests and the lane use, and those that are no more than a flag;
# the real tool's others (-a, -b, -O, --input-skip, --skip-bad-blocks-to-start) are refused
# as unknown here, and its usage text lists only what is modelled.
USAGE = """\
Usage: nandwrite [OPTION] MTD_DEVICE [INPUTFILE|-]
Writes to the specified MTD device.

  -k, --skip-all-ffs      Skip pages that contain only 0xff bytes
  -m, --markbad           Mark blocks bad if write fails
  -n, --noecc             Write without ecc
  -N, --noskipbad         Write without bad block skipping
  -o, --oob               Input contains oob data
  -s addr, --start=addr   Set output start address (default is 0)
  -p, --pad               Pad writes to page size
      --input-size=length Only read |length| bytes of the input file
  -q, --quiet             Don't display progress messages
  -h, --help              Display this help and exit
  -V, --version           Output version information and exit
"""
SHORT_OPTIONS = "hkmnNopqs:V"
LONG_OPTIONS = ["help", "skip-all-ffs", "markbad", "noecc", "noskipbad", "oob", "pad", "quiet",
                "start=", "version", "input-size="]
FLAGS = {"-n": "noecc", "--noecc": "noecc", "-N": "noskipbad", "--noskipbad": "noskipbad",
         "-o": "oob", "--oob": "oob", "-p": "pad", "--pad": "pad", "-q": "quiet",
         "--quiet": "quiet", "-m": "markbad", "--markbad": "markbad"}
# -k changes nothing here: skipping 0xFF pages is what ANDing does anyway.
NUMBERS = {"-s": "start", "--start": "start", "--input-size": "input_size"}


class Request:
    start = 0
    input_size = 0
    markbad = noecc = noskipbad = oob = pad = quiet = False
    device = None
    image = "-"


def apply_options(tool, request, options):
    """Fills request; False when a number did not parse."""
    return simflash.apply_options(tool, request, options, FLAGS, NUMBERS, lambda _n, _v: True)


def check_options(request):
    """mtd-utils' errmsg_die checks: the message text, or None."""
    if request.start < 0:
        return f"Can't specify negative device offset with option -s: {request.start}"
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
    problem = check_options(request)
    if problem:
        tool.errmsg(problem)
        return 255
    if not 1 <= len(args) <= 2 or not numbers_ok:
        return simflash.usage_error(USAGE)
    if request.oob:
        tool.errmsg("OOB input (-o) is not simulated")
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


STDIN = 0


def input_error(err):
    print(f"File I/O error on input: {os.strerror(err)}", file=sys.stderr)
    return WriteFailed(err)


def open_input(request):
    """The input's descriptor; raises WriteFailed."""
    if request.image == "-":
        return STDIN
    try:
        source = os.open(request.image, os.O_RDONLY)
    except OSError as err:
        print(f"{request.image}: {os.strerror(err.errno)}", file=sys.stderr)
        raise WriteFailed(err.errno) from err
    if stat.S_ISDIR(os.fstat(source).st_mode):
        # Its first read fails so, before a page is written.
        raise input_error(errno.EISDIR)
    return source


def input_length(request, source):
    """What the tool takes as the image's length for its checks: --input-size when given,
    else a file's size; None for standard input, which it reads to its end."""
    if request.input_size:
        return request.input_size
    if source == STDIN:
        return None
    return os.fstat(source).st_size


class Input:
    """The image as nandwrite reads it: a page at a time.  From a file it reads pages until
    it has the image's length (--input-size or the file's size) or the file ends, so a length
    that is not a whole number of pages reads the rest of the last page from the file, and a
    file that ends early is an error after the pages before it were written.  Standard input
    it reads to its end, whatever --input-size says."""

    def __init__(self, request, source, length, page_size):
        self.request = request
        self.source = source
        self.left = length
        self.page_size = page_size
        self.early_end = None

    def pages(self):
        """Yields the pages to write; on an early end sets early_end to the message (maybe
        empty) and stops."""
        from_file = self.source != STDIN
        while not from_file or self.left > 0:
            page = self.read_page()
            if not page:
                if from_file:
                    self.early_end = ""
                return
            if len(page) < self.page_size:
                if not self.request.pad:
                    self.early_end = (f"Unexpected EOF. Expecting at least "
                                      f"{self.page_size - len(page)} more bytes. "
                                      "Use the padding option.")
                    return
                missing = self.page_size - len(page)
                if from_file:
                    self.left -= len(page)
                page += bytes([simflash.ERASED]) * missing
                yield page
                if not from_file:
                    return
                continue
            if from_file:
                self.left -= len(page)
            yield page

    def read_page(self):
        page = b""
        while len(page) < self.page_size:
            try:
                chunk = os.read(self.source, self.page_size - len(page))
            except OSError as err:
                raise input_error(err.errno) from err
            if not chunk:
                break
            page += chunk
        return page


class Writer:
    def __init__(self, tool, request, state, flash):
        self.tool = tool
        self.request = request
        self.state = state
        self.flash = flash
        self.geometry = flash.geometry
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

    def next_good_block(self, offset):
        """Checks the eraseblock at offset; returns where writing goes on."""
        block_size = self.geometry.block_size
        block_start = offset - offset % block_size
        if not self.request.quiet:
            print(f"Writing data to block {block_start // block_size} at offset {block_start:#x}")
        if self.request.noskipbad or not self.block_is_bad(block_start):
            return offset
        if not self.request.quiet:
            print(f"Bad block at {block_start:x}, 1 block(s) from {block_start:x} will be skipped",
                  file=sys.stderr)
        if block_start + block_size > self.geometry.size:
            self.tool.errmsg("too many bad blocks, cannot complete request")
            raise WriteFailed()
        return block_start + block_size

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

    def failed_write(self, offset, block_start):
        """Erases the eraseblock holding the page that failed at offset and, with -m, marks it
        bad, as mtd-utils' nandwrite does before it rewrites the block's data in the next one."""
        block_size = self.geometry.block_size
        block = offset // block_size
        sys.stdout.flush()
        self.tool.sys_errmsg(f"MEMWRITE ioctl failed for eraseblock {block} "
                             f"(mtd{simflash.MTD_NUM})", errno.EIO, "libmtd")
        print(f"Erasing failed write from {c_alternate_hex(block_start)} to "
              f"{c_alternate_hex(block_start + block_size - 1)}", file=sys.stderr)
        if not self.flash.erase(block):
            simflash.report_erase_failure(self.tool, self.request.device, block, errno.EIO)
        if self.request.markbad:
            print(f"Marking block at {block * block_size:08x} bad", file=sys.stderr)
            self.state.mark_bad(self.flash, block)

    def cut_power(self):
        # One cut per arming, like the one power failure it stands for.
        self.state.disarm_power_cut()
        if self.power_cut[1] == "group":
            os.killpg(0, signal.SIGKILL)
        os.kill(os.getpid(), signal.SIGKILL)

    def write(self, pages, offset):
        """Programs the pages from offset on, around bad blocks and failed pages."""
        block_size = self.geometry.block_size
        # The pages of the current eraseblock, to write them again in the next one when a
        # page of this one fails.
        block_start, block_pages, pending = None, [], []
        for page in pages:
            pending.append(page)
            while pending:
                if offset >= self.geometry.size:
                    raise WriteFailed()
                while block_start != offset - offset % block_size:
                    block_start, block_pages = offset - offset % block_size, []
                    offset = self.next_good_block(offset)
                page = pending.pop(0)
                if self.program(offset, page):
                    block_pages.append(page)
                    offset += len(page)
                else:
                    self.failed_write(offset, block_start)
                    pending = block_pages + [page] + pending
                    offset = block_start + block_size
        if self.power_cut:
            self.cut_power()


def c_alternate_hex(value):
    """printf's %#08llx: 0x and zero padding to 8 characters, but a plain 00000000 for 0."""
    return f"{value:#08x}" if value else "00000000"


def fits(tool, request, length, geometry):
    """The checks before the first page: a length of whole pages, or -p, and room for it."""
    if length is None:
        return True
    page_size = geometry.page_size
    if not request.pad and length % page_size:
        print("Input file is not page-aligned. Use the padding option.", file=sys.stderr)
        return False
    if length // page_size * page_size > geometry.size - request.start:
        print(f"Image {length} bytes, NAND page {page_size} bytes, OOB area "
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
        source = open_input(request)
        length = input_length(request, source)
        if not fits(tool, request, length, flash.geometry):
            return partially_written(tool)
        image = Input(request, source, length, flash.geometry.page_size)
        writer.write(image.pages(), request.start)
        if image.early_end is not None:
            if image.early_end:
                print(image.early_end, file=sys.stderr)
            raise WriteFailed()
    except WriteFailed as failure:
        sys.stdout.flush()
        return partially_written(tool, failure.err)
    return 0


if __name__ == "__main__":
    simflash.run(main, "nandwrite")
