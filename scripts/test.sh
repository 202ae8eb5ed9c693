#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then the unit and end-to-end
# tests, the same on the size-optimised build that ships, under the sanitizers and valgrind,
# and for armhf and aarch64 under qemu-user; the shipping presets without tests, the sysroot
# build, the Debian packages, static analysis, a short fuzzing run and the real NAND lane.
# Stops at the first failure.
# Runs as root or as a user with password-less sudo: the NAND lane runs through sudo -n.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_dev_packages
ensure_packages valgrind
cd "$project_root"
# The machine's /run is left alone: every lock and state of the updater and the USB handler
# in the tests lies under a root of their own. Files made there after this mark fail the run.
run_mark=$(mktemp)
trap 'rm -f "$run_mark"' EXIT

say "unit and end-to-end tests (preset dev)"
cmake --workflow --preset dev

say "the same on the size-optimised build that ships (preset release-test)"
cmake --workflow --preset release-test

say "the same under AddressSanitizer and UndefinedBehaviorSanitizer (preset asan)"
cmake --workflow --preset asan

say "every end-to-end run of the program under valgrind memcheck"
# By its full path: some runs have a PATH without it.
E2E_PROGRAM_WRAPPER="$(command -v valgrind) --error-exitcode=99 -q --leak-check=full --errors-for-leak-kinds=definite,indirect" \
  ctest --preset dev -L e2e

say "building for ARM devices and running the unit and end-to-end tests under qemu-user"
scripts/test-cross.sh

say "every shipping preset built and installed without GoogleTest and qemu-user"
scripts/test-no-tests.sh

say "an armhf build the way Buildroot and Yocto build it: sysroot toolchain file, make, DESTDIR"
scripts/test-sysroot-build.sh

say "the Debian packages for amd64, armhf and arm64, installed and purged"
scripts/test-deb.sh

say "static analysis"
scripts/analyse.sh

say "fuzzing each target briefly"
scripts/fuzz.sh 15

say "the real NAND lane"
if [ "$(id -u)" -eq 0 ]; then
  scripts/test-nand.sh
else
  sudo -n -E scripts/test-nand.sh
fi

say "nothing of the tests' in the machine's /run"
made=$(find /run -maxdepth 2 -name '*mtd-update*' -newer "$run_mark" 2>/dev/null || true)
[ -z "$made" ] || die "the tests made files in the machine's /run: $made"

say "all tests passed"
