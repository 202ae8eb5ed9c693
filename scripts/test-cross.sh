#!/usr/bin/env bash
# Builds the updater and its tests for 32-bit and 64-bit ARM devices (arm-linux-gnueabihf,
# aarch64-linux-gnu) and runs the unit and end-to-end tests under qemu-user: the program runs
# emulated, the commands it starts (/bin/sh, the simulated device) natively. Then checks that
# the fully static armhf build runs on a root file system with no C or C++ library at all.
# Left out (test presets armhf-test, aarch64-test): the end-to-end tests that start a target
# executable from a shell script, which cannot start it without binfmt_misc: two of the
# program's, and mtd-update-pack's, whose script starts its reader.
# Installs what is missing; takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

readonly triplet=arm-linux-gnueabihf
readonly emulator=qemu-arm
readonly run_limit=60 # seconds for one run of the program; it needs well under one

# Runs the target's executable under qemu-user with no library folder: only a static
# executable can start that way.
run_bare() {
  timeout "$run_limit" "$emulator" "$@"
}

expect_equal() {
  local what=$1 expected=$2 actual=$3
  [ "$expected" = "$actual" ] ||
    die "$what: expected $(printf '%q' "$expected"), got $(printf '%q' "$actual")"
}

# `line` `count` times: the program repeats each of its messages.
lines() {
  local count=$1 line=$2 i
  for ((i = 0; i < count; i++)); do printf '%s\n' "$line"; done
}

check_static_links() {
  local program=$1 kind
  kind=$(file -b "$program")
  case "$kind" in
    *"statically linked"*) say "static: $kind" ;;
    *) die "$program is not statically linked: $kind" ;;
  esac
}

# Without a manifest the program touches no tool and exits 255.
check_static_without_manifest() {
  local program=$1 folder=$2 out status=0
  out=$(cd "$folder" && run_bare "$program") || status=$?
  expect_equal "exit status without a manifest" 255 "$status"
  expect_equal "output without a manifest" \
    "$(lines 3 'read_xml error(manifest.xml)!!!'; lines 5 'missing manifest.xml!!!')" "$out"
}

# With the image already recorded the program runs the environment dump through /bin/sh
# and stops: the static C library's popen must work too.
check_static_already_installed() {
  local program=$1 folder=$2 out status=0
  mkdir -p "$folder/tools"
  printf '#!/bin/sh\necho checksum 0123abcd\n' >"$folder/tools/mtd_dumpxenv2.bash"
  chmod +x "$folder/tools/mtd_dumpxenv2.bash"
  printf '<manifest><checksum>0123abcd</checksum></manifest>\n' >"$folder/manifest.xml"
  out=$(cd "$folder" && PATH="$folder/tools:$PATH" run_bare "$program") || status=$?
  expect_equal "exit status when already installed" 0 "$status"
  expect_equal "output when already installed" \
    "$(lines 1 'get_mtd_firmware_checksum(0123abcd)'; lines 5 'firmware had already update!!!')" "$out"
}

check_static_build() {
  local program=build/armhf-static/tools/mtd-update folder
  say "building the static executable (preset armhf-static)"
  cmake --preset armhf-static >/dev/null
  cmake --build --preset armhf-static --target mtd-update
  check_static_links "$program"
  folder=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now and must go on any exit
  trap "rm -rf -- '$folder'" EXIT
  mkdir "$folder/empty" "$folder/installed"
  check_static_without_manifest "$PWD/$program" "$folder/empty"
  check_static_already_installed "$PWD/$program" "$folder/installed"
  say "static executable runs under $emulator without the target's libraries"
}

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-cross.sh (takes no arguments)"
  ensure_build_packages
  ensure_sim_packages
  ensure_packages googletest "g++-$triplet" g++-aarch64-linux-gnu qemu-user file
  cd "$project_root"
  local preset
  for preset in armhf-test aarch64-test; do
    say "building and running the unit and end-to-end tests under qemu-user (preset $preset)"
    cmake --workflow --preset "$preset"
  done
  check_static_build
  say "cross build checks passed"
}

main "$@"
