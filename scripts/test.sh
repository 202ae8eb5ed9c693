#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then the unit and end-to-end
# tests, the same under the sanitizers and valgrind, the armhf unit tests under qemu-user,
# static analysis, a short fuzzing run and the real NAND lane. Stops at the first failure.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
ensure_sim_packages
ensure_packages valgrind
cd "$project_root"

say "unit and end-to-end tests (preset dev)"
cmake --workflow --preset dev

say "the same under AddressSanitizer and UndefinedBehaviorSanitizer (preset asan)"
cmake --workflow --preset asan

say "every end-to-end run of the program under valgrind memcheck"
E2E_PROGRAM_WRAPPER="valgrind --error-exitcode=99 -q --leak-check=full --errors-for-leak-kinds=definite,indirect" \
  ctest --preset dev -L e2e

say "building for 32-bit ARM devices and running the unit tests under qemu-user"
scripts/test-cross.sh

say "static analysis"
scripts/analyse.sh

say "fuzzing each target briefly"
scripts/fuzz.sh 15

say "the real NAND lane"
scripts/test-nand.sh

say "all tests passed"
