"""State folder and NAND model shared by the simulated MTD tools.

The partition /dev/mtd5 is the file flash.bin in $MTD_SIM_DIR; its geometry,
bad blocks and faults are small text files beside it (see sim/README.md).
Messages and exit statuses follow mtd-utils 2.1, so that a caller sees on the
simulation what it would see on the device.
"""

import getopt
import os
import re
import signal
import string
import sys

DEVICE = "/dev/mtd5"
MTD_NUM = 5
ERASED = 0xFF
# The kernel's description of the partition, relative to the system root.
SYSFS_DIR = f"sys/class/mtd/mtd{MTD_NUM}"
# What nandsim calls its partitions, as the real lane's /dev/mtd5 shows it.
PARTITION_NAME = f"NAND simulator partition {MTD_NUM}"
DEFAULT_GEOMETRY = {"page_size": 2048, "block_size": 8192, "blocks": 2048, "oob_size": 64}

GEOMETRY_TEMPLATE = """\
# Geometry of the simulated /dev/mtd5, read on every use.  flash.bin must be
# blocks * block_size bytes: change this before the first flash tool runs, or
# delete flash.bin to get a fresh erased chip of the new size.
page_size={page_size}
block_size={block_size}
blocks={blocks}
oob_size={oob_size}
"""


class SimError(Exception):
    """A broken state folder: not something the real tool could report."""


class Tool:
    """Message helpers in the format of mtd-utils' errmsg/sys_errmsg."""

    def __init__(self, name):
        self.name = name

    def errmsg(self, message, program=None):
        print(f"{program or self.name}: error!: {message}", file=sys.stderr)

    def sys_errmsg(self, message, err, program=None):
        program = program or self.name
        self.errmsg(message, program)
        indent = " " * (len(program) + 2)
        print(f"{indent}error {err} ({os.strerror(err)})", file=sys.stderr)

    def fail(self, message, status=255):
        self.errmsg(message)
        sys.exit(status)

    def getopt(self, argv, short, long):
        """GNU getopt with glibc's wording; None when an option is wrong."""
        try:
            return getopt.gnu_getopt(argv, short, long)
        except getopt.GetoptError as err:
            print(f"{self.name}: {glibc_option_message(err)}", file=sys.stderr)
            return None

    def number(self, text, kind):
        """Parses like mtd-utils' simple_strto*: C base-0 syntax, whole word."""
        value = c_number(text, unsigned=kind.startswith("strtou"))
        if value is None:
            self.errmsg(f"{kind}: unable to parse the number '{text}'")
        return value


def glibc_option_message(err):
    opt = err.opt
    dash = "-" if len(opt) == 1 else "--"
    if "requires argument" in err.msg:
        if dash == "-":
            return f"option requires an argument -- '{opt}'"
        return f"option '--{opt}' requires an argument"
    if "must not have an argument" in err.msg:
        return f"option '--{opt}' doesn't allow an argument"
    if "not a unique prefix" in err.msg:
        return f"option '--{opt}' is ambiguous"
    if dash == "-":
        return f"invalid option -- '{opt}'"
    return f"unrecognized option '--{opt}'"


def c_number(text, unsigned):
    """strtoll/strtoull with base 0; None if text is not one whole number."""
    body = text.lstrip(" \t\n\v\f\r")
    negative = body[:1] == "-"
    if body[:1] in ("+", "-"):
        body = body[1:]
    if body[:2].lower() == "0x":
        digits, base, allowed = body[2:], 16, string.hexdigits
    elif body.startswith("0"):
        digits, base, allowed = body, 8, "01234567"
    else:
        digits, base, allowed = body, 10, string.digits
    if not digits or any(ch not in allowed for ch in digits):
        return None
    value = int(digits, base)
    limit = 2**64 if unsigned else 2**63
    if value >= limit:
        return None
    if negative:
        value = (2**64 - value) % 2**64 if unsigned else -value
    return value


class Geometry:
    def __init__(self, values):
        self.page_size = values["page_size"]
        self.block_size = values["block_size"]
        self.blocks = values["blocks"]
        self.oob_size = values["oob_size"]
        self.size = self.block_size * self.blocks
        self.pages_per_block = self.block_size // self.page_size

    def check(self):
        if self.page_size <= 0 or self.page_size & (self.page_size - 1):
            raise SimError(f"geometry: page_size {self.page_size} is not a power of two")
        if self.block_size <= 0 or self.block_size % self.page_size:
            raise SimError(f"geometry: block_size {self.block_size} is not a multiple of page_size")
        if self.blocks <= 0 or self.oob_size < 0:
            raise SimError("geometry: blocks must be positive and oob_size not negative")


class State:
    """The state folder named by MTD_SIM_DIR (created by the bash prologue)."""

    def __init__(self):
        root = os.environ.get("MTD_SIM_DIR")
        if not root:
            raise SimError("MTD_SIM_DIR is not set")
        self.root = os.path.abspath(root)

    def path(self, name):
        return os.path.join(self.root, name)

    def geometry(self):
        """The geometry file's values over the defaults; a missing file gives the defaults."""
        path = self.path("geometry")
        values = dict(DEFAULT_GEOMETRY)
        if os.path.exists(path):
            values.update(read_key_values(path))
        geometry = Geometry(values)
        geometry.check()
        return geometry

    def numbers(self, name, limit, what):
        """The set of numbers in state file name, each below limit; empty when it is missing."""
        path = self.path(name)
        if not os.path.exists(path):
            return set()
        numbers = set()
        for word in read_words(path):
            number = c_number(word, unsigned=False)
            if number is None or not 0 <= number < limit:
                raise SimError(f"{name}: '{word}' is not a {what} number below {limit}")
            numbers.add(number)
        return numbers

    def bad_blocks(self, geometry):
        return self.numbers("badblocks", geometry.blocks, "block")

    def node_present(self, device):
        return device == DEVICE and not os.path.exists(self.path("no-device"))

    def open_flash(self):
        path = self.path("geometry")
        if not os.path.exists(path):
            with open(path, "w", encoding="ascii") as out:
                out.write(GEOMETRY_TEMPLATE.format(**DEFAULT_GEOMETRY))
        geometry = self.geometry()
        pages = geometry.blocks * geometry.pages_per_block
        return Flash(self.path("flash.bin"), geometry, self.bad_blocks(geometry),
                     program_fail=self.numbers("program-fail", pages, "page"),
                     erase_fail=self.numbers("erase-fail", geometry.blocks, "block"))

    def mark_bad(self, flash, block):
        """Adds block to the bad-block set, as the driver's MEMSETBADBLOCK does."""
        flash.bad.add(block)
        path = self.path("badblocks")
        with open(path, "a+", encoding="ascii") as out:
            # A test may have left the last line without its newline.
            out.seek(0)
            text = out.read()
            separator = "\n" if text and not text.endswith("\n") else ""
            out.write(f"{separator}{block} # marked bad by nandwrite -m\n")
        self.describe()

    def describe(self):
        """Writes what the kernel tells about /dev/mtd5 in sysfs under root/, the device's
        system root, or removes it while the node is missing; root/run is the device's /run."""
        system_root = self.path("root")
        os.makedirs(os.path.join(system_root, "run"), mode=0o755, exist_ok=True)
        described = os.path.join(system_root, SYSFS_DIR)
        if os.path.exists(self.path("no-device")):
            remove_folder_of_files(described)
            return
        geometry = self.geometry()
        os.makedirs(described, exist_ok=True)
        files = sysfs_files(geometry, len(self.bad_blocks(geometry)))
        if os.path.exists(self.path("no-bad-blocks-attribute")):
            # A kernel older than the attribute.
            del files["bad_blocks"]
            remove_file(os.path.join(described, "bad_blocks"))
        for name, value in files.items():
            path = os.path.join(described, name)
            with open(path + ".new", "w", encoding="ascii") as out:
                out.write(f"{value}\n")
            os.replace(path + ".new", path)

    def power_cut(self):
        """The armed power cut as (bytes, mode), or None."""
        path = self.path("powercut")
        if not os.path.exists(path):
            return None
        words = read_words(path)
        count = c_number(words[0], unsigned=False) if words else None
        mode = words[1] if len(words) > 1 else "group"
        if count is None or count < 0 or mode not in ("group", "self") or len(words) > 2:
            raise SimError("powercut must hold 'BYTES [group|self]'")
        return count, mode

    def disarm_power_cut(self):
        os.unlink(self.path("powercut"))


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def remove_folder_of_files(path):
    """Removes a folder that holds files only, as the description does; shutil's rmtree
    would cost every call of every tool the import of the compression modules."""
    try:
        names = os.listdir(path)
    except FileNotFoundError:
        return
    for name in names:
        remove_file(os.path.join(path, name))
    os.rmdir(path)


def sysfs_files(geometry, bad_count):
    """The kernel's attribute files for an MTD NAND partition: decimal numbers and words."""
    return {"type": "nand", "name": PARTITION_NAME, "size": geometry.size,
            "erasesize": geometry.block_size, "writesize": geometry.page_size,
            "oobsize": geometry.oob_size, "bad_blocks": bad_count}


def read_key_values(path):
    values = {}
    with open(path, encoding="ascii") as source:
        for number, line in enumerate(source, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            key, _, value = line.partition("=")
            key, value = key.strip(), c_number(value.strip(), unsigned=False)
            if key not in DEFAULT_GEOMETRY or value is None:
                raise SimError(f"{path}:{number}: expected NAME=NUMBER with NAME one of "
                               + ", ".join(DEFAULT_GEOMETRY))
            values[key] = value
    return values


def read_words(path):
    with open(path, encoding="ascii") as source:
        return [word for line in source for word in line.split("#", 1)[0].split()]


class Flash:
    """A NAND partition: erase sets a block to 0xFF, programming only clears bits."""

    def __init__(self, path, geometry, bad, program_fail=frozenset(), erase_fail=frozenset()):
        self.geometry = geometry
        self.bad = set(bad)
        self.program_fail = program_fail
        self.erase_fail = erase_fail
        if not os.path.exists(path):
            create_erased(path, geometry.size)
        actual = os.path.getsize(path)
        if actual != geometry.size:
            raise SimError(f"{path} is {actual} bytes but the geometry says {geometry.size};"
                           " delete it for a fresh chip")
        self.fd = os.open(path, os.O_RDWR)

    def is_bad(self, block):
        return block in self.bad

    def read(self, offset, length):
        return os.pread(self.fd, length, offset)

    def erase(self, block):
        """False when the chip refuses: a bad block, or one made to fail; it keeps its data."""
        if self.is_bad(block) or block in self.erase_fail:
            return False
        size = self.geometry.block_size
        os.pwrite(self.fd, bytes([ERASED]) * size, block * size)
        return True

    def program(self, offset, data):
        """ANDs data into the page at offset; False, programming nothing, when the page is one
        made to fail and its block is not bad."""
        page = offset // self.geometry.page_size
        if page in self.program_fail and not self.is_bad(offset // self.geometry.block_size):
            return False
        old = self.read(offset, len(data))
        anded = int.from_bytes(old, "little") & int.from_bytes(data, "little")
        os.pwrite(self.fd, anded.to_bytes(len(data), "little"), offset)
        return True

    def oob(self, page_offset):
        """Spare area of a page: erased, except the factory marker of a bad block."""
        spare = bytearray([ERASED]) * self.geometry.oob_size
        block, within = divmod(page_offset, self.geometry.block_size)
        if self.is_bad(block) and within == 0 and spare:
            spare[0] = 0
        return bytes(spare)


def create_erased(path, size):
    chunk = bytes([ERASED]) * (1 << 20)
    with open(path + ".new", "wb") as out:
        for start in range(0, size, len(chunk)):
            out.write(chunk[: min(len(chunk), size - start)])
    os.replace(path + ".new", path)


def report_erase_failure(tool, device, block, err):
    """What libmtd and the tool print when the MEMERASE64 ioctl on block fails."""
    tool.sys_errmsg(f"MEMERASE64 ioctl failed for eraseblock {block} (mtd{MTD_NUM})", err, "libmtd")
    tool.sys_errmsg(f"{device}: MTD Erase failure", err)


def libmtd_bad_block_number(block, geometry):
    """What libmtd says about an eraseblock beyond the end of the partition."""
    return f"bad eraseblock number {block}, mtd{MTD_NUM} has {geometry.blocks} eraseblocks"


def usage_error(usage):
    """Prints the tool's usage text on stderr; returns the status its usage errors exit with."""
    print(usage, end="", file=sys.stderr)
    return 1


def help_or_version(names, usage, version_options, tool_name):
    """0 after printing the usage or the version that the given option names ask for, or
    None when they ask for neither."""
    if names & {"-h", "--help"}:
        print(usage, end="")
        return 0
    if names & version_options:
        print(f"{tool_name} (mtd-utils) 2.1.5, simulated")
        return 0
    return None


def apply_options(tool, request, options, flags, numbers, other):
    """Sets the request's flags and numbers from parsed options and hands every other option
    to other(name, value), which returns False for a wrong value.  False when any value was
    wrong; a number that does not parse is still set, to 0, as the real tools do."""
    ok = True
    for name, value in options:
        if name in flags:
            setattr(request, flags[name], True)
        elif name in numbers:
            number = tool.number(value, "strtoll")
            ok = ok and number is not None
            setattr(request, numbers[name], number or 0)
        else:
            ok = other(name, value) and ok
    return ok


class QuietWhenReaderGone:
    """Standard output of a tool whose caller ignores SIGPIPE.  As for a C tool, a
    write to a reader that went away fails without a word and the tool goes on:
    from then on its output goes nowhere."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._drop()
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._drop()

    def _drop(self):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, self._stream.fileno())
        os.close(null)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def injected_failure(tool_name):
    """The exit status that fail/TOOL asks for (empty: 1), or None when there is no such file."""
    knob = f"{os.environ['MTD_SIM_DIR']}/fail/{tool_name}"
    if not os.path.isfile(knob):
        return None
    with open(knob, "rb") as source:
        first_line = source.readline().decode(errors="replace")
    status = first_line.strip(" \t\n") or "1"
    if not re.fullmatch("[0-9]{1,3}", status) or int(status) > 255:
        print(f"{tool_name}: {knob} must hold an exit status 0-255, not '{status}'",
              file=sys.stderr)
        return 1
    print(f"{tool_name}: failure injected by {knob} (status {status})", file=sys.stderr)
    return int(status)


def run(main, tool_name):
    """Runs a tool as every simulated tool starts: the device described afresh (so whatever a
    test changed in the state folder shows), then an injected failure, then the tool's main.
    A broken state folder is a clear failure."""
    if os.environ.get("SIM_SIGPIPE") == "ignored":
        sys.stdout = QuietWhenReaderGone(sys.stdout)
    else:
        # A lost reader ends a C tool with SIGPIPE, without the traceback Python would print.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        State().describe()
        status = injected_failure(tool_name)
        if status is None:
            status = main(Tool(tool_name), sys.argv[1:])
        sys.exit(status)
    except SimError as err:
        print(f"{tool_name}: simulation state: {err}", file=sys.stderr)
        sys.exit(1)

