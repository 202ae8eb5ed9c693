"""Measurements behind bench/manifest_memory.sh: peak memory and time of mtd-update for
manifests of several shapes filled up to the size bound, each the kind of text that gives the
reader most to build for its size. None has a usable checksum, so each run ends after the
manifest was read and looked up, the costly part, and runs no outside command: the peak
is the program's own."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

SIZE_BOUND = 64 * 1024
RUN_LIMIT = 60


def filled(head, unit, tail):
    """head, as many units as fit within the bound, tail, then spaces up to the bound."""
    count = (SIZE_BOUND - len(head) - len(tail)) // len(unit)
    text = head + unit * count + tail
    return text + " " * (SIZE_BOUND - len(text))


SHAPES = (
    ("ordinary manifest (not filled)", "<manifest><checksum></checksum></manifest>\n"),
    ("<a/> in the manifest", filled("<manifest><checksum></checksum>", "<a/>", "</manifest>")),
    ("<a/> at the top", filled("", "<a/>", "")),
    ("<manifest/> at the top", filled("", "<manifest/>", "")),
    ("<a/> and a text segment", filled("<manifest>", "<a/>x", "</manifest>")),
    ("attributes on one element", filled("<manifest", " a=''", "/>")),
    ("<a b=''/> in the manifest", filled("<manifest>", "<a b=''/>", "</manifest>")),
    ("16 levels deep (the nesting bound), repeated",
     filled("<manifest>", "<a>" * 15 + "</a>" * 15, "</manifest>")),
    ("one long text", filled("<manifest><c>", "x", "</c></manifest>")),
)


def run(program, folder):
    """Wall seconds and peak resident kB of one run, as GNU time reports them: the peak that
    wait4 gives here would count the copy of this interpreter that the fork made."""
    report = os.path.join(folder, "time")
    result = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%x %e %M", program],
                            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=RUN_LIMIT, check=False)
    with open(report) as found:
        status, wall, peak = found.read().split()[-3:]
    if result.returncode != 255 or status != "255":
        raise RuntimeError(f"mtd-update exited with {status}")
    return float(wall), int(peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    print(f"manifests up to the size bound ({SIZE_BOUND} bytes), peak resident memory of "
          f"mtd-update (highest of {args.runs} runs) and wall time (median, 10 ms steps):")
    with tempfile.TemporaryDirectory(prefix="mtd-update-bench.") as folder:
        for label, text in SHAPES:
            with open(os.path.join(folder, "manifest.xml"), "w") as out:
                out.write(text)
            figures = [run(program, folder) for _ in range(args.runs)]
            peak = max(f[1] for f in figures)
            wall = statistics.median(f[0] for f in figures)
            print(f"  {label:32} {len(text):6} bytes  peak {peak / 1024:6.2f} MiB  "
                  f"wall {wall * 1000:7.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
