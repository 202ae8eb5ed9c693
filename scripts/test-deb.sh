#!/usr/bin/env bash
# Builds the Debian package of the release build (amd64), holds it to lintian, unpacks it into
# a scratch root with dpkg -x and runs what it holds from there: `mtd-update --version`, then
# an update package made by its mtd-update-pack written to the simulated device by its
# mtd-update, read back with nanddump. Installs what is missing; takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=scripts/lib/update_package.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/update_package.sh"

readonly build=build/release
readonly run_limit=60 # seconds for one run of a packaged program; each needs well under one
# lintian's warnings that stay, each for a reason:
# (none at present; list tags here with why they cannot be fixed)
readonly allowed_warnings=()

build_package() {
  say "building the release build and its Debian package (cpack -G DEB)"
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
}

package_file() {
  local files=("$build"/mtd-update_*_amd64.deb)
  if [ "${#files[@]}" -ne 1 ] || [ ! -f "${files[0]}" ]; then
    die "no single amd64 package in $build"
  fi
  printf '%s\n' "${files[0]}"
}

# No errors at all; warnings only those listed above.
check_lintian() {
  local deb=$1 report tag
  say "lintian $deb"
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges') || true
  [ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/    | /'
  if grep -q '^E: ' <<<"$report"; then die "lintian reports errors"; fi
  while read -r tag; do
    [ -n "$tag" ] || continue
    [[ " ${allowed_warnings[*]} " == *" $tag "* ]] || die "lintian warning $tag is not allowed"
  done < <(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' <<<"$report")
}

check_contents() {
  local deb=$1 root=$2 path
  for path in usr/bin/mtd-update usr/bin/mtd-update-pack usr/share/man/man8/mtd-update.8.gz \
    usr/share/man/man1/mtd-update-pack.1.gz usr/share/doc/mtd-update/copyright; do
    [ -e "$root/$path" ] || die "the package holds no $path"
  done
  dpkg-deb -f "$deb" Depends | grep -qw mtd-utils || die "the package does not depend on mtd-utils"
}

expect_equal() {
  local what=$1 expected=$2 actual=$3
  [ "$expected" = "$actual" ] ||
    die "$what: expected $(printf '%q' "$expected"), got $(printf '%q' "$actual")"
}

# An image packed by the packaged mtd-update-pack, written by the packaged mtd-update to a
# fresh simulated device, recorded, and read back equal.
round_trip() {
  local root=$1 work=$2 digest out
  say "pack-and-update round trip with the packaged programs on the simulated device"
  head -c $((100 * 2048 + 5)) /dev/urandom >"$work/firmware.bin"
  timeout "$run_limit" mtd-update-pack --page-size 2048 "$work/firmware.bin" "$work/package" >/dev/null
  digest=$(manifest_checksum "$work/package")
  [ -f "$work/package/$digest" ] || die "mtd-update-pack made no image named $digest"
  out=$(cd "$work/package" && timeout "$run_limit" mtd-update | updater_lines)
  expect_equal "first run's output" "get_mtd_firmware_checksum()" "$out"
  expect_equal "record" "checksum $digest" "$(mtd_dumpxenv2.bash | grep checksum)"
  expect_equal "flash read back" "$digest" "$(flash_digest "$work/package/$digest")"
  out=$(cd "$work/package" && timeout "$run_limit" mtd-update | updater_lines)
  expect_equal "second run's output" \
    "get_mtd_firmware_checksum($digest)$(printf '\nfirmware had already update!!!%.0s' 1 2 3 4 5)" "$out"
}

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-deb.sh (takes no arguments)"
  ensure_build_packages
  ensure_sim_packages
  ensure_packages dpkg-dev lintian
  cd "$project_root"
  build_package
  local deb
  deb=$(package_file)
  check_lintian "$deb"

  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now and must go on any exit
  trap "rm -rf -- '$work'" EXIT
  dpkg -x "$deb" "$work/root"
  check_contents "$deb" "$work/root"
  export PATH="$work/root/usr/bin:$project_root/sim/bin:$PATH" MTD_SIM_DIR="$work/device"
  [ "$(command -v mtd-update)" = "$work/root/usr/bin/mtd-update" ] || die "PATH misses the package"
  expect_equal "mtd-update --version" "mtd-update $(dpkg-deb -f "$deb" Version)" \
    "$(timeout "$run_limit" mtd-update --version)"
  round_trip "$work/root" "$work"
  say "the Debian package installs, runs and updates the simulated device"
}

main "$@"
