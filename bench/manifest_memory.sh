#!/usr/bin/env bash
# Prints mtd-update's peak memory and time for manifests of several shapes at the size bound
# (bench/manifest_memory.py). Builds the program (preset release) first. Figures, not pass
# or fail: it exits non-zero only when something could not be built or run.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
source "$bench_dir/../scripts/lib/common.sh"

[ "$#" -eq 0 ] || die "usage: bench/manifest_memory.sh (takes no arguments)"
ensure_build_packages
ensure_packages python3 time
cd "$project_root"
say "building mtd-update (preset release)" >&2
timeout 1800 cmake --preset release >/dev/null
timeout 1800 cmake --build --preset release --target mtd-update >/dev/null
echo "date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine:  $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores"
echo "compiler: $(g++ --version | head -n 1)"
timeout 600 python3 "$bench_dir/manifest_memory.py" --program build/release/tools/mtd-update
