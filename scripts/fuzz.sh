#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time (seconds, default 60), starting
# from the seed manifests. Any crash or failed check stops the run with a non-zero status.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

seconds=${1:-60}
ensure_build_packages
ensure_packages clang libclang-rt-14-dev
cd "$project_root"
say "building the fuzz targets (preset fuzz)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target xml_tree_fuzz xml_depth_fuzz manifest_fuzz format_command_fuzz \
  escaped_text_fuzz device_text_fuzz >/dev/null

# Runs one target; its full log stays in the build tree.
fuzz_target() {
  local target=$1 timeout=$2 corpus="build/fuzz/corpus/$1" log="build/fuzz/$1.log" status=0
  mkdir -p "$corpus"
  say "fuzzing $target for $seconds s"
  # The working corpus grows in the build tree; the seeds in the repository stay as they are.
  timeout $((seconds + 120)) "build/fuzz/fuzz/$target" -max_total_time="$seconds" \
    -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$target-" "$corpus" fuzz/corpus >"$log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  [ "$status" -eq 0 ] || die "$target failed (status $status); see $log and build/fuzz/$target-*"
}

fuzz_target xml_tree_fuzz 10
fuzz_target xml_depth_fuzz 10
fuzz_target manifest_fuzz 10
fuzz_target escaped_text_fuzz 10
fuzz_target device_text_fuzz 10
# libFuzzer's time-out alarm interrupts the read from the shell and cuts its output short,
# which this target would report as a fault; the outer time-out bounds it instead.
fuzz_target format_command_fuzz 0
say "fuzzing finished without a finding"
