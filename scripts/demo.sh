#!/usr/bin/env bash
# The updater's main job, end to end: a demo update package written to a simulated device,
# then recognised as installed on the second run, and read back from the flash.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
ensure_sim_packages
cd "$project_root"

say "building the updater (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install build/release --prefix "$work/usr" >/dev/null
program="$work/usr/bin/mtd-update"

say "making an update package: a random 256 KiB image named by its own MD5 digest"
package="$work/package"
mkdir -p "$package"
head -c $((128 * 2048)) /dev/urandom >"$package/image"
digest=$(md5sum "$package/image" | cut -d' ' -f1)
mv "$package/image" "$package/$digest"
printf '<?xml version="1.0"?>\n<manifest>\n  <checksum>%s</checksum>\n</manifest>\n' \
  "$digest" >"$package/manifest.xml"
say "the manifest names $digest"

say "starting a fresh simulated device: an erased /dev/mtd5 and an empty environment"
export MTD_SIM_DIR="$work/device"
export PATH="$project_root/sim/bin:$PATH"

# Runs the updater in the package folder, shows what it printed, and checks its own lines.
run_updater() {
  local expected=$1 output status=0
  output=$(cd "$package" && "$program" 2>&1) || status=$?
  printf '%s\n' "$output" | sed 's/^/    | /'
  [ "$status" -eq 0 ] || die "mtd-update exited with status $status"
  [ "$(printf '%s\n' "$output" | grep -E '^get_mtd_firmware_checksum\(|!!!$')" = "$expected" ] ||
    die "mtd-update did not print what was expected:"$'\n'"$expected"
}

say "first run: the device has nothing recorded, so the image is verified, written and recorded"
run_updater "get_mtd_firmware_checksum()"

say "second run: the recorded checksum equals the manifest's, so nothing is written"
run_updater "get_mtd_firmware_checksum($digest)"$'\n'"$(printf 'firmware had already update!!!\n%.0s' 1 2 3 4 5)"

say "reading the flash back with nanddump and comparing it with the image"
size=$(stat -c %s "$package/$digest")
flash_digest=$(nanddump -q --bb=skipbad -l "$size" /dev/mtd5 | md5sum | cut -d' ' -f1)
[ "$flash_digest" = "$digest" ] || die "the flash holds $flash_digest, not the image $digest"
say "the flash holds the image ($flash_digest); the device records: $(mtd_dumpxenv2.bash | grep checksum)"
say "demo finished: the update was written once, recognised on the second run, and read back equal"
