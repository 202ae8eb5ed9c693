#!/usr/bin/python3
"""Simulated mtdinfo: what the kernel tells about /dev/mtd5, with -M its eraseblock map.

The header and the map are laid out as mtd-utils 2.1.5 lays them out for a
nandsim partition (device/testdata/ holds what the real tool printed in the
NAND lane).  The map marks the blocks of the state file badblocks BAD.  With
badblock-query-fail holding a block number, the kernel stops answering the
bad-block query from that block on, as the real tool meets it: libmtd's
message at that block, the rest of the map shown as good, mtdinfo's message
after the map, and status 0.
"""

import errno
import sys

import simflash

USAGE = """\
mtdinfo version 2.1.5 - a tool to print MTD information.

Usage: mtdinfo <MTD node file path> [--map | -M] [--ubi-info | -u]
       mtdinfo --all [--ubi-info | -u]
       mtdinfo [--help | --version]

Options:
-u, --ubi-info                  print what would UBI layout be if it was put
                                on this MTD device
-M, --map                       print eraseblock map
-a, --all                       print information about all MTD devices
                                Note: `--all' may give less info per device
                                than, e.g., `mtdinfo /dev/mtdX'
-h, --help                      print help message
-V, --version                   print program version

Examples:
  mtdinfo /dev/mtd0             print information MTD device /dev/mtd0
  mtdinfo /dev/mtd0 -u          print information MTD device /dev/mtd0
                                and include UBI layout information
  mtdinfo -a                    print information about all MTD devices
"""
LONG_OPTIONS = ["ubi-info", "map", "all", "help", "version"]
# The character device of mtd5: major 90, two minors per partition.
MAJOR_MINOR = f"90:{2 * simflash.MTD_NUM}"
ENTRIES_PER_LINE = 4


def print_bytes(count):
    """util_print_bytes without brackets: '16384 bytes, 16.0 KiB', the tenths cut off."""
    text = f"{count} bytes"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count > size:
            return f"{text}, {count // size}.{count % size // (size // 10)} {unit}"
    return text


def subpage_size(geometry):
    """The kernel's software ECC works in 256-byte steps and allows at most four sub-pages."""
    return geometry.page_size // (2 if geometry.page_size <= 512 else 4)


def header(geometry):
    lines = [f"mtd{simflash.MTD_NUM}",
             f"Name:                           {simflash.PARTITION_NAME}",
             "Type:                           nand",
             f"Eraseblock size:                {print_bytes(geometry.block_size)}",
             f"Amount of eraseblocks:          {geometry.blocks} ({print_bytes(geometry.size)})",
             f"Minimum input/output unit size: {geometry.page_size} bytes",
             f"Sub-page size:                  {subpage_size(geometry)} bytes"]
    if geometry.oob_size > 0:
        lines.append(f"OOB size:                       {geometry.oob_size} bytes")
    lines += [f"Character device major/minor:   {MAJOR_MINOR}",
              "Bad blocks are allowed:         true",
              "Device is writable:             true"]
    return "".join(line + "\n" for line in lines)


def print_map(tool, geometry, bad, query_fails_at):
    """print_region_map: each block's number and offset, BAD where the kernel says so."""
    print("Eraseblock map:")
    width, power = 0, 1
    while power < geometry.blocks:
        power *= 10
        width += 1
    asking = True
    for block in range(geometry.blocks):
        entry = f" {block:>{width}}: {block * geometry.block_size:08x}    "
        if asking and query_fails_at is not None and block >= query_fails_at:
            # The C tool's stdout waits in its buffer; libmtd's message goes out at once.
            tool.sys_errmsg(f"MEMGETBADBLOCK ioctl failed for eraseblock {block} "
                            f"(mtd{simflash.MTD_NUM})", errno.EIO, "libmtd")
            asking = False
        entry += "BAD " if asking and block in bad else "    "
        sys.stdout.write(entry)
        if (block + 1) % ENTRIES_PER_LINE == 0:
            sys.stdout.write("\n")
    if geometry.blocks % ENTRIES_PER_LINE:
        sys.stdout.write("\n")
    if not asking:
        tool.sys_errmsg("could not read bad block info", errno.EIO)


def parse(tool, argv):
    """(device, map) or an exit status."""
    parsed = tool.getopt(argv, "auMhV", LONG_OPTIONS)
    if parsed is None:
        print("Use -h for help", file=sys.stderr)
        return 255
    options, args = parsed
    names = {name for name, _ in options}
    answered = simflash.help_or_version(names, USAGE, {"-V", "--version"}, "mtdinfo")
    if answered is not None:
        return answered
    if names & {"-a", "--all", "-u", "--ubi-info"}:
        tool.errmsg("--all and --ubi-info are not simulated")
        return 1
    want_map = bool(names & {"-M", "--map"})
    if len(args) > 1:
        tool.errmsg("more then one MTD device specified (use -h for help)")
        return 255
    if not args:
        if want_map:
            tool.errmsg("-M requires MTD device node name")
        else:
            tool.errmsg("a device other than /dev/mtd5 is not simulated")
        return 255
    return args[0], want_map


def main(tool, argv):
    request = parse(tool, argv)
    if isinstance(request, int):
        return request
    device, want_map = request
    state = simflash.State()
    flash = state.open_flash()
    if not state.node_present(device):
        tool.sys_errmsg(f'cannot get information about "{device}"', errno.ENOENT, "libmtd")
        tool.sys_errmsg(f'cannot get information about MTD device "{device}"', errno.ENOENT)
        return 255
    geometry = flash.geometry
    sys.stdout.write(header(geometry))
    if want_map:
        fail_at = state.numbers("badblock-query-fail", geometry.blocks, "block")
        print_map(tool, geometry, flash.bad, min(fail_at) if fail_at else None)
    print()
    return 0


if __name__ == "__main__":
    simflash.run(main, "mtdinfo")
