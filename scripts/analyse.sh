#!/usr/bin/env bash
# Static analysis of the program and its tests: clang-tidy and cppcheck over the dev build's
# compile_commands.json, with the configuration in .clang-tidy, and shellcheck over the
# packaging script where shellcheck is installed. Any finding fails the run.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
ensure_packages clang-tidy cppcheck
cd "$project_root"
cmake --preset dev >/dev/null

mapfile -t sources < <(git ls-files '*.cpp' ':!fuzz/*' 2>/dev/null || find main xml_tree pipe device tests -name '*.cpp')
say "clang-tidy over ${#sources[@]} files"
run-clang-tidy -p build/dev -j "$(nproc)" -quiet "${sources[@]}" >build/dev/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/dev/clang-tidy.log | sort -u
  die "clang-tidy found the problems above (full log: build/dev/clang-tidy.log)"
}

say "cppcheck"
cppcheck --project=build/dev/compile_commands.json --std=c++17 -q -j "$(nproc)" \
  --enable=warning,style,performance,portability --library=googletest --library=boost \
  --library=posix --suppress=missingIncludeSystem --inline-suppr --error-exitcode=1 ||
  die "cppcheck found the problems above"
if command -v shellcheck >/dev/null; then
  say "shellcheck over mtd-update-pack"
  shellcheck -s sh pack/mtd-update-pack.in || die "shellcheck found the problems above"
fi
say "static analysis clean"
