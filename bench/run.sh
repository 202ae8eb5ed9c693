#!/usr/bin/env bash
# Prints the updater's performance figures for the current tree: a whole update against the
# same command lines as a plain shell script, the read-back alone, the program's own peak
# memory for an ordinary manifest (bench/manifest_memory.sh measures manifests at the size
# bound), and the stripped sizes of the executables for every target (bench/size.sh). Builds
# what it measures (presets release and release-static; size.sh builds the others) and
# installs what is missing. Figures, not pass or fail: it exits non-zero only when something
# could not be built or run.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
source "$bench_dir/../scripts/lib/common.sh"

readonly presets=(release release-static)
readonly build_limit=1800   # seconds for configuring or building one preset
readonly measure_limit=1800 # seconds for all the runs together
log=

# Progress goes to standard error, so standard output holds the figures alone.
note() { say "$@" >&2; }

# Runs a build step with its output in the log, shown only when it fails.
logged() {
  if ! timeout "$build_limit" "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $*"
  fi
}

build_program() {
  local preset=$1
  note "building mtd-update (preset $preset)"
  logged cmake --preset "$preset"
  logged cmake --build --preset "$preset" --target mtd-update
}

program_of() { printf '%s/build/%s/tools/mtd-update' "$project_root" "$1"; }

print_machine() {
  local cpu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  echo "date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine:  ${cpu:-unknown CPU}, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "Linux $(uname -r) $(uname -m)"
  echo "compiler: $(g++ --version | head -n 1)"
  echo "tree:     $(git -C "$project_root" describe --always --dirty 2>/dev/null || echo 'not a git tree')"
}

# Other work on the machine shows in the wall times: the load before and after says how much.
print_load() {
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min averages) $1"
}

main() {
  [ "$#" -eq 0 ] || die "usage: bench/run.sh (takes no arguments)"
  ensure_build_packages
  ensure_packages googletest python3 g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
  log=$(mktemp)
  # shellcheck disable=SC2064 # the log is known now and must go on any exit
  trap "rm -f -- '$log'" EXIT
  cd "$project_root"
  local preset
  for preset in "${presets[@]}"; do build_program "$preset"; done

  note "measuring (a few minutes)"
  print_machine
  print_load "before the runs"
  echo
  timeout "$measure_limit" python3 "$bench_dir/measure.py" \
    --program "$(program_of release)" --static-program "$(program_of release-static)" \
    --tools "$bench_dir/fake-tools" --baseline "$bench_dir/baseline.sh" \
    --baseline-in-sh "$bench_dir/baseline-each-in-sh.sh"
  print_load "after the runs"
  echo
  "$bench_dir/size.sh"
}

main "$@"
