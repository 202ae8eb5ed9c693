#!/usr/bin/env bash
# Builds and installs the project the way a distribution's build does, with BUILD_TESTING off
# and GoogleTest out of reach, and checks that the installed updater runs. Takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

readonly build=build/no-tests

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-no-tests.sh (takes no arguments)"
  ensure_packages cmake ninja-build g++ libboost-dev
  cd "$project_root"
  local prefix version
  prefix=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now and must go on any exit
  trap "rm -rf -- '$prefix'" EXIT
  say "configuring, building and installing with BUILD_TESTING=OFF and no GoogleTest"
  rm -rf -- "$build"
  cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" --prefix "$prefix" >/dev/null
  if find "$build" -name '*_test' -type f | grep -q .; then die "test executables were built"; fi
  [ -x "$prefix/bin/mtd-update" ] || die "no executable $prefix/bin/mtd-update"
  version=$(sed -n 's/^project(mtd-update VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
  [ "$("$prefix/bin/mtd-update" --version)" = "mtd-update $version" ] ||
    die "the installed mtd-update does not say its version $version"
  say "installed without tests: $("$prefix/bin/mtd-update" --version)"
}

main "$@"
