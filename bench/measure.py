"""Measurements behind bench/run.sh: runs mtd-update and the plain shell scripts against the
bench's fake tools (bench/fake-tools) and prints plain figures.

The program's own peak memory is its VmHWM, which the fake environment dump reads from the
program's /proc entry while the program waits for it: after the manifest was read and its
checksum taken, the costly part; a run that ends at "already installed" does nothing after
that but compare two strings and print. Every run is bounded by RUN_LIMIT seconds."""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUN_LIMIT = 300
OLD_RECORD = "0123456789abcdef0123456789abcdef"
MIB = 1024 * 1024


class RunFailed(Exception):
    pass


class Bench:
    """A package folder, a fake device environment, and the way to run a command on them."""

    def __init__(self, work, tools):
        self.package = os.path.join(work, "package")
        self.env_dir = os.path.join(work, "env")
        self.peak_file = os.path.join(work, "peak")
        os.makedirs(self.package)
        os.makedirs(self.env_dir)
        self.environment = dict(os.environ)
        self.environment["PATH"] = tools + os.pathsep + os.environ["PATH"]
        self.environment["BENCH_ENV_DIR"] = self.env_dir
        self.environment["BENCH_FLASH"] = os.path.join(work, "flash")
        self.environment.pop("BENCH_PEAK_FILE", None)

    def write_image(self, size):
        """Writes `size` random bytes named by their MD5 digest; returns the name."""
        content = os.urandom(size)
        name = hashlib.md5(content).hexdigest()
        with open(os.path.join(self.package, name), "wb") as out:
            out.write(content)
        return name

    def write_manifest(self, checksum, padding=b""):
        with open(os.path.join(self.package, "manifest.xml"), "wb") as out:
            out.write(b"<manifest>\n  <checksum>" + checksum.encode() + b"</checksum>\n")
            out.write(padding)
            out.write(b"</manifest>\n")
        return os.path.getsize(os.path.join(self.package, "manifest.xml"))

    def record(self, value):
        with open(os.path.join(self.env_dir, "checksum"), "w") as out:
            out.write(value + "\n")

    def recorded(self):
        with open(os.path.join(self.env_dir, "checksum")) as found:
            return found.read().strip()

    def run(self, argv, peak=False):
        """Runs argv in the package folder; returns wall seconds, CPU seconds of it and its
        descendants, and, with `peak`, the peak memory (kB) of the mtd-update process alone.
        (The peak that wait4 reports is of no use here: it counts the child tools, and the
        copy of this interpreter that the fork made before exec.)"""
        environment = dict(self.environment)
        if peak:
            environment["BENCH_PEAK_FILE"] = self.peak_file
            if os.path.exists(self.peak_file):
                os.remove(self.peak_file)
        start = time.perf_counter()
        process = subprocess.Popen(argv, cwd=self.package, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   start_new_session=True)
        timer = threading.Timer(RUN_LIMIT, os.killpg, (process.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RunFailed(f"{argv[0]} exited with {process.returncode}")
        own = None
        if peak:
            with open(self.peak_file) as found:
                own = int(found.read())
        return wall, usage.ru_utime + usage.ru_stime, own


def spread(values, unit, scale):
    ordered = sorted(v * scale for v in values)
    quartiles = statistics.quantiles(ordered, n=4)
    return (f"median {statistics.median(ordered):9.2f} {unit}   "
            f"p25..p75 {quartiles[0]:.2f}..{quartiles[2]:.2f}   "
            f"min..max {ordered[0]:.2f}..{ordered[-1]:.2f}")


def ratio_line(kind, label, program, other, goal):
    of_medians = statistics.median(program) / statistics.median(other)
    of_rounds = statistics.median(p / o for p, o in zip(program, other))
    line = (f"  ratio {kind:4} {label:25} {of_medians:.4f} of medians, "
            f"{of_rounds:.4f} median of the rounds' ratios")
    if goal is not None:
        line += f"; goal <= {goal}: {'met' if of_medians <= goal else 'NOT met'}"
    return line


CONTENDERS = (
    ("program", "mtd-update"),
    ("script", "shell script"),
    ("in_sh", "script, sh -c"),
)


def update_rounds(bench, program, baselines, image_mib, rounds, warmup):
    """Rounds of whole updates, one run of each contender, each from another recorded image."""
    image = bench.write_image(image_mib * MIB)
    bench.write_manifest(image)
    commands = {"program": [program], "script": [baselines[0], image],
                "in_sh": [baselines[1], image]}
    times = {name: {"wall": [], "cpu": []} for name in commands}
    names = [name for name, _ in CONTENDERS]
    for index in range(warmup + rounds):
        # Who goes first rotates, so drift and cache effects even out.
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            bench.record(OLD_RECORD)
            wall, cpu, _ = bench.run(commands[name])
            if bench.recorded() != image:
                raise RunFailed(f"{name} did not record the new image")
            if index >= warmup:
                times[name]["wall"].append(wall)
                times[name]["cpu"].append(cpu)
    print(f"whole update of a {image_mib} MiB image against the fast fake tools: {rounds} "
          f"rounds after {warmup} warm-up rounds, each running mtd-update, the shell script "
          f"and the script with each line through sh -c, in rotating order")
    for kind in ("wall", "cpu"):
        for name, label in CONTENDERS:
            print(f"  {kind:4} {label:14}  {spread(times[name][kind], 'ms', 1000)}")
    for kind in ("wall", "cpu"):
        print(ratio_line(kind, "mtd-update/shell script", times["program"][kind],
                         times["script"][kind], 1.01))
    for kind in ("wall", "cpu"):
        print(ratio_line(kind, "mtd-update/script, sh -c", times["program"][kind],
                         times["in_sh"][kind], None))


def readback_cost(bench, image_mib, rounds):
    """The read-back alone, as the updater runs it after the write of an image."""
    size = image_mib * MIB
    with open(bench.environment["BENCH_FLASH"], "wb") as flash:
        flash.write(os.urandom(size))
    command = ["sh", "-c", f"nanddump -q --bb=skipbad --omitoob -s 0 -l {size} /dev/mtd5 | "
               "md5sum | cut -d' ' -f1 >/dev/null"]
    runs = [bench.run(command) for _ in range(rounds)]
    print(f"the read-back of a {image_mib} MiB image alone (nanddump from the fake flash, "
          f"md5sum, cut), {rounds} runs:")
    print(f"  wall {spread([wall for wall, _, _ in runs], 'ms', 1000)}")
    print(f"  cpu  {spread([cpu for _, cpu, _ in runs], 'ms', 1000)}")


def installed_run(bench, program, runs):
    """Runs an update that ends at "already installed": the manifest is read, the environment
    dumped, and nothing else. Returns the runs' figures."""
    return [bench.run([program], peak=True) for _ in range(runs)]


def ordinary_memory(bench, programs, runs):
    checksum = "images/" + OLD_RECORD
    size = bench.write_manifest(checksum)
    bench.record(checksum)
    print(f"peak memory of the mtd-update process itself (VmHWM, child tools not counted) "
          f"for an ordinary manifest ({size} bytes), run ending at \"already installed\", "
          f"highest of {runs} runs:")
    for label, program in programs:
        figures = installed_run(bench, program, runs)
        own = max(f[2] for f in figures)
        verdict = "met" if own <= 4 * 1024 else "NOT met"
        print(f"  {label:20} {own / 1024:5.2f} MiB ({own} kB); goal <= 4 MiB: {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--static-program")
    parser.add_argument("--tools", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--baseline-in-sh", required=True)
    parser.add_argument("--image-mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--warmup", type=int, default=3)
    args = parser.parse_args()
    # The runs start in a package folder of their own.
    for name in ("program", "static_program", "tools", "baseline", "baseline_in_sh"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))

    work = tempfile.mkdtemp(prefix="mtd-update-bench.")
    try:
        update_rounds(Bench(os.path.join(work, "update"), args.tools), args.program,
                      (args.baseline, args.baseline_in_sh), args.image_mib, args.rounds,
                      args.warmup)
        readback_cost(Bench(os.path.join(work, "readback"), args.tools), args.image_mib,
                      args.rounds)
        programs = [("mtd-update (dynamic)", args.program)]
        if args.static_program:
            programs.append(("mtd-update (static)", args.static_program))
        ordinary_memory(Bench(os.path.join(work, "ordinary"), args.tools), programs, 5)
    except RunFailed as error:
        print(f"bench failed: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
