#!/usr/bin/env bash
# Static analysis of the program and its tests: clang-format's layout of all C++
# (.clang-format), clang-tidy and cppcheck over the dev build's compile_commands.json, with the
# configuration in .clang-tidy; shellcheck over every shell
# script (the packaging script as the build generates it) and pyflakes over the Python of
# the simulated device, the benchmarks and the tests. The tools are installed when missing;
# any finding fails the run.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
ensure_packages clang-format clang-tidy cppcheck shellcheck pyflakes3
cd "$project_root"
cmake --preset dev >/dev/null

# Every file of the project, tracked ones only where this is a git tree.
project_files() {
  git ls-files 2>/dev/null || find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
    sed 's|^\./||'
}

# The shell scripts of the folders named: by their suffix or their #! line.
shell_scripts() {
  local file
  project_files | grep -E "^($(IFS='|' && echo "$*"))/" | while IFS= read -r file; do
    case $file in
      *.sh | *.bash) printf '%s\n' "$file" ;;
      *.in) ;; # templates: checked as the build generates them
      *) if head -n 1 -- "$file" | grep -qE '^#!.*[/ ](ba)?sh( |$)'; then printf '%s\n' "$file"; fi ;;
    esac
  done
}

mapfile -t scripts < <(shell_scripts ubootenv sim scripts tests/nand bench mender)
scripts+=(build/dev/pack/mtd-update-pack)
say "shellcheck over ${#scripts[@]} shell scripts"
shellcheck -x "${scripts[@]}" || die "shellcheck found the problems above"

mapfile -t python < <(project_files | grep -E '^(sim|bench|tests)/.*\.py$')
say "pyflakes over ${#python[@]} Python files"
pyflakes3 "${python[@]}" || die "pyflakes found the problems above"

mapfile -t cxx < <(project_files | grep -E '\.(cpp|h)$')
say "clang-format over ${#cxx[@]} files"
clang-format --dry-run --Werror "${cxx[@]}" || die "clang-format would lay out the lines above otherwise"

mapfile -t sources < <(git ls-files '*.cpp' ':!fuzz/*' 2>/dev/null || find sys package device update tools tests -name '*.cpp')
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

say "static analysis clean"
