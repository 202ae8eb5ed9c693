#!/usr/bin/env bash
# Prints the stripped size of mtd-update for every target, dynamic and fully static: what it
# takes of a device's root file system. Builds what it measures (presets release,
# release-static, armhf, armhf-static, aarch64, aarch64-static) and installs what is missing.
# Figures, not pass or fail: it exits non-zero only when something could not be built.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
source "$bench_dir/../scripts/lib/common.sh"

readonly build_limit=1800 # seconds for configuring or building one preset
log=

# Runs a build step with its output in the log, shown only when it fails.
logged() {
  if ! timeout "$build_limit" "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $*"
  fi
}

# Prints the stripped size in bytes of the preset's mtd-update, built first.
stripped_size() {
  local preset=$1 strip_tool copy
  case $preset in
    armhf*) strip_tool="arm-linux-gnueabihf-strip" ;;
    aarch64*) strip_tool="aarch64-linux-gnu-strip" ;;
    *) strip_tool="strip" ;;
  esac
  say "building mtd-update (preset $preset)" >&2
  logged cmake --preset "$preset"
  logged cmake --build --preset "$preset" --target mtd-update
  copy=$(mktemp)
  "$strip_tool" -o "$copy" "$project_root/build/$preset/tools/mtd-update"
  stat -c %s "$copy"
  rm -f -- "$copy"
}

main() {
  [ "$#" -eq 0 ] || die "usage: bench/size.sh (takes no arguments)"
  ensure_build_packages
  ensure_packages g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
  log=$(mktemp)
  # shellcheck disable=SC2064 # the log is known now and must go on any exit
  trap "rm -f -- '$log'" EXIT
  cd "$project_root"
  local arch preset dynamic static
  echo "stripped size of mtd-update (bytes; $(g++ --version | head -n 1)):"
  printf '  %-8s %10s %10s\n' target dynamic static
  for arch in x86_64 armhf aarch64; do
    preset=$arch
    [ "$arch" != x86_64 ] || preset=release
    dynamic=$(stripped_size "$preset")
    static=$(stripped_size "$preset-static")
    printf '  %-8s %10s %10s\n' "$arch" "$dynamic" "$static"
  done
}

main "$@"
