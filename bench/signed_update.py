"""Measurements behind bench/signed_update.sh: whole updates of one image on the simulated
device, unsigned on a device without trusted keys and signed on a device that trusts one key
of each kind, and the extra wall and CPU time of the signed ones.

Each round runs every contender once, in rotating order, each from the same recorded other
image, so drift and cache effects even out. CPU is that of mtd-update and every process it
waited for (the sim's tools, openssl). Then the steps a signed update adds, each alone. Every
run is bounded by RUN_LIMIT seconds."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import threading
import time

RUN_LIMIT = 300
OLD_RECORD = "0123456789abcdef0123456789abcdef"


class RunFailed(Exception):
    pass


class Device:
    """The simulated device of the state folder `state`, whose system root the program is
    given in its environment, and reads its trusted keys from."""

    def __init__(self, state, sim_bin):
        self.keys = os.path.join(state, "root", "etc", "mtd-update", "keys")
        self.environment = dict(os.environ)
        self.environment["PATH"] = sim_bin + os.pathsep + os.environ["PATH"]
        self.environment["MTD_SIM_DIR"] = state
        self.environment["MTD_UPDATE_SYSTEM_ROOT"] = os.path.join(state, "root")

    def tool(self, *argv):
        return subprocess.run(argv, env=self.environment, check=True, timeout=RUN_LIMIT,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout

    def trust(self, key):
        """Trusts `key` alone, or with None no key at all: no folder, no signature needed."""
        shutil.rmtree(os.path.dirname(self.keys), ignore_errors=True)
        if key is not None:
            os.makedirs(self.keys)
            shutil.copy(key, self.keys)

    def record(self, value):
        self.tool("mtd_setxenv2str.bash", "checksum", value)

    def recorded(self):
        return self.tool("mtd_dumpxenv2.bash").strip()

    def run(self, argv, cwd=None):
        return timed(argv, cwd, self.environment)


def timed(argv, cwd, environment):
    """Runs argv; returns wall and CPU seconds (its own and its waited-for descendants')
    and its stderr."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, cwd=cwd, env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
    timer = threading.Timer(RUN_LIMIT, os.killpg, (process.pid, signal.SIGKILL))
    timer.start()
    try:
        # Read to the end before the wait: a full pipe would stall the run.
        stderr = process.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        timer.cancel()
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RunFailed(f"{' '.join(argv)} in {cwd} exited with "
                        f"{os.waitstatus_to_exitcode(status)}:\n{stderr}")
    return wall, usage.ru_utime + usage.ru_stime, stderr


def median_ms(values):
    return statistics.median(values) * 1000


def parts(device, package, image, key, rounds):
    """The steps a signed update adds, one at a time: the device's own environment calls,
    and the openssl commands as the device runs them (through sh, as it does), against the
    MD5 the read-back takes without a signature."""
    manifest = os.path.join(package, "manifest.xml")
    steps = (
        ("read and write firmware_version (sim)",
         [["mtd_dumpxenv2.bash", "firmware_version"],
          ["mtd_setxenv2str.bash", "firmware_version", "2"]]),
        ("openssl pkey: the key's kind",
         [["sh", "-c", f"openssl pkey -pubin -in {key} -noout -text >/dev/null 2>&1"]]),
        ("openssl pkeyutl -verify (Ed25519)",
         [["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key, "-rawin",
           "-in", manifest, "-sigfile", manifest + ".sig"]]),
        ("SHA-256 of the image (openssl dgst)",
         [["sh", "-c", f"openssl dgst -sha256 -r {image} | cut -d' ' -f1"]]),
        ("MD5 of the image (md5sum), for comparison",
         [["sh", "-c", f"md5sum {image} | cut -d' ' -f1"]]),
    )
    print(f"the parts, {rounds} runs each, medians in ms:")
    for label, commands in steps:
        walls, cpus = [], []
        for _ in range(rounds):
            wall = cpu = 0.0
            for argv in commands:
                one_wall, one_cpu, _ = device.run(argv)
                wall += one_wall
                cpu += one_cpu
            walls.append(wall)
            cpus.append(cpu)
        print(f"  {label:42} wall {median_ms(walls):7.1f}   CPU {median_ms(cpus):7.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--sim-bin", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--packages", required=True,
                        help="holds unsigned/ and one package folder per key kind")
    parser.add_argument("--keys", required=True, help="holds KIND.pem for each key kind")
    parser.add_argument("--image", required=True, help="the image's name in the manifests")
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=1)
    args = parser.parse_args()

    device = Device(args.state, args.sim_bin)
    kinds = sorted(name[:-len(".pem")] for name in os.listdir(args.keys))
    contenders = [("unsigned", None)] + [(kind, os.path.join(args.keys, kind + ".pem"))
                                         for kind in kinds]
    times = {name: {"wall": [], "cpu": []} for name, _ in contenders}
    summaries = {}
    for index in range(args.warmup + args.rounds):
        shift = index % len(contenders)
        for name, key in contenders[shift:] + contenders[:shift]:
            device.trust(key)
            device.record(OLD_RECORD)
            wall, cpu, stderr = device.run([args.program], os.path.join(args.packages, name))
            if device.recorded() != f"checksum {args.image}":
                raise RunFailed(f"{name}: the device records {device.recorded()!r}:\n{stderr}")
            own_lines = [line for line in stderr.splitlines() if line.startswith("mtd-update: ")]
            summaries[name] = own_lines[-1] if own_lines else "(no summary)"
            # A program that ignored the key would make the figures of signed updates a lie.
            if key is not None and f"signed by {name}.pem" not in summaries[name]:
                raise RunFailed(f"{name}: not verified by its key:\n{stderr}")
            if index >= args.warmup:
                times[name]["wall"].append(wall)
                times[name]["cpu"].append(cpu)
    device.trust(None)

    print(f"{args.rounds} rounds after {args.warmup} warm-up round(s), medians in ms; "
          f"extra: against the unsigned update, median of the rounds' differences")
    base = times["unsigned"]
    for name, _ in contenders:
        own = times[name]
        line = (f"  {name:10} wall {median_ms(own['wall']):8.1f}   "
                f"CPU {median_ms(own['cpu']):8.1f}")
        if name != "unsigned":
            extra = {kind: median_ms([s - u for s, u in zip(own[kind], base[kind])])
                     for kind in ("wall", "cpu")}
            line += f"   extra wall {extra['wall']:+7.1f}   extra CPU {extra['cpu']:+7.1f}"
        print(line)
    print("the summaries of the last round:")
    for name, _ in contenders:
        print(f"  {name:10} {summaries[name]}")
    package = os.path.join(args.packages, "ed25519")
    parts(device, package, os.path.join(package, args.image),
          os.path.join(args.keys, "ed25519.pem"), args.rounds)


if __name__ == "__main__":
    main()
