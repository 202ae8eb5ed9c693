#!/usr/bin/env bash
# The updater's main job, end to end: a demo update package written to a simulated device,
# then recognised as installed on the second run, and read back from the flash; then a
# page that fails to program, handled.  It touches nothing of the machine's: the updater is
# built to take its system root from the environment, and run with the simulated device's
# folder as that root, so its lock, the kernel's /sys and /proc, the trusted keys and
# /dev/log are found there, and each run's syslog line
# goes to a socket of the demo's at the simulated device's /dev/log (tests/with_dev_log.py).
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=scripts/lib/update_package.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/update_package.sh"

ensure_build_packages
ensure_sim_packages
cd "$project_root"

# The release preset's build, but one that takes its system root from MTD_UPDATE_SYSTEM_ROOT:
# never install it anywhere else.
build=$project_root/build/demo
device=$build/device
say "building the updater in $build, with the simulated device as its system root"
cmake -S "$project_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  -DMTD_UPDATE_TEST_ROOT=ON >/dev/null
cmake --build "$build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work" "$device"' EXIT
cmake --install "$build" --prefix "$work/usr" >/dev/null
program="$work/usr/sbin/mtd-update"

say "making an update package with mtd-update-pack: a random 256 KiB image"
package="$work/package"
head -c $((128 * 2048)) /dev/urandom >"$work/image.bin"
"$work/usr/bin/mtd-update-pack" --page-size 2048 "$work/image.bin" "$package" | sed 's/^/    | /'
digest=$(manifest_checksum "$package")
say "the manifest names $digest"

say "starting a fresh simulated device: an erased /dev/mtd5 and an empty environment"
rm -rf "$device"
# Its /run for the lock, its /dev for the log socket, and the machine's free memory as its own.
mkdir -p "$device/root/run" "$device/root/dev" "$device/root/proc"
cp /proc/meminfo "$device/root/proc/meminfo"
export MTD_SIM_DIR="$device"
export MTD_UPDATE_SYSTEM_ROOT="$device/root"
export PATH="$project_root/sim/bin:$PATH"
# The device's environment scripts as the install put them beside the updater.
export MTD_SIM_ENV_SCRIPTS="$work/usr/bin"

# Runs the updater in the package folder, shows what it printed and the summary line it sent
# to the device's /dev/log, and checks its own lines.
run_updater() {
  local expected=$1 output status=0
  rm -f "$work/syslog"
  output=$(cd "$package" && /usr/bin/python3 -B "$project_root/tests/with_dev_log.py" \
    --socket "$device/root/dev/log" "$work/syslog" "$program" 2>&1) || status=$?
  printf '%s\n' "$output" | sed 's/^/    | /'
  [ "$status" -eq 0 ] || die "mtd-update exited with status $status"
  [ "$(printf '%s\n' "$output" | updater_lines)" = "$expected" ] ||
    die "mtd-update did not print what was expected:"$'\n'"$expected"
  [ -s "$work/syslog" ] || die "mtd-update sent no line to /dev/log"
  echo "    syslog (the device's /dev/log):"
  tr '\0' '\n' <"$work/syslog" | sed 's/^/    | /'
}

say "first run: the device has nothing recorded, so the image is verified, written and recorded"
run_updater "get_mtd_firmware_checksum()"

say "second run: the recorded checksum equals the manifest's, so nothing is written"
run_updater "get_mtd_firmware_checksum($digest)"$'\n'"$(printf 'firmware had already update!!!\n%.0s' 1 2 3 4 5)"

say "reading the flash back with nanddump and comparing it with the image"
flash_digest=$(flash_digest "$package/$digest")
[ "$flash_digest" = "$digest" ] || die "the flash holds $flash_digest, not the image $digest"
say "the flash holds the image ($flash_digest); the device records: $(mtd_dumpxenv2.bash | grep checksum)"

say "a faulty chip: page 40 (in eraseblock 10) now fails to program; packing a new image"
echo 40 >"$MTD_SIM_DIR/program-fail"
head -c $((96 * 2048)) /dev/urandom >"$work/image.bin"
rm -rf "$package"
"$work/usr/bin/mtd-update-pack" --page-size 2048 "$work/image.bin" "$package" >/dev/null
old_digest=$digest
digest=$(manifest_checksum "$package")

say "third run: nandwrite marks the failing block bad and writes on past it; the read-back matches"
run_updater "get_mtd_firmware_checksum($old_digest)"
grep -Eq '^10( |$)' "$MTD_SIM_DIR/badblocks" || die "eraseblock 10 was not marked bad"
flash_digest=$(flash_digest "$package/$digest")
[ "$flash_digest" = "$digest" ] || die "the flash holds $flash_digest, not the image $digest"
say "eraseblock 10 is marked bad, and the flash, bad blocks skipped, holds the image ($flash_digest)"
say "demo finished: written once, recognised on the second run, read back equal, and a failing page handled"
