#!/usr/bin/env bash
# Configures, builds and installs every preset that ships (release, armhf, aarch64 and their
# -static variants) the way a device builder's machine has it: the compilers and Boost, but
# neither GoogleTest nor qemu-user. Both are hidden in a private mount namespace (empty
# folders and files bound over them), so the check holds on a machine that has them too.
# Then checks what each install holds: the updater in sbin, the pack script in bin, the
# manual pages, no test built, no program that takes its system root from the environment,
# and the updater built for the preset's target. Runs as root, or as a user where
# unprivileged user namespaces are allowed. Takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

readonly shipping_presets=(release release-static armhf armhf-static aarch64 aarch64-static)
readonly builds=build/shipping

# What GoogleTest and qemu-user put on the machine, as far as it is there.
hidden_paths() {
  local path
  for path in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest \
    /usr/lib/*/cmake/GTest /usr/lib/*/cmake/GMock /usr/bin/qemu-*; do
    [ -e "$path" ] && printf '%s\n' "$path"
  done
  return 0
}

# In the private namespace: an empty folder over each folder, an empty file that cannot run
# over each file.
hide_test_tools() {
  local empty_dir empty_file path
  empty_dir=$(mktemp -d)
  empty_file=$(mktemp)
  chmod 644 "$empty_file"
  while read -r path; do
    # A link into a folder hidden already leads nowhere now.
    if [ ! -e "$path" ]; then
      continue
    elif [ -d "$path" ]; then
      mount --bind "$empty_dir" "$path"
    else
      mount --bind "$empty_file" "$path"
    fi
  done < <(hidden_paths)
  [ ! -e /usr/include/gtest/gtest.h ] || die "GoogleTest's headers are still visible"
  [ ! -e /usr/src/googletest/CMakeLists.txt ] || die "GoogleTest's sources are still visible"
  local emulator
  for emulator in qemu-arm qemu-aarch64; do
    if "$emulator" --version >/dev/null 2>&1; then die "$emulator can still run"; fi
  done
}

# Prints what the preset's updater must be built for, as file(1) names it.
expected_machine() {
  case $1 in
    armhf*) echo "ARM, EABI5" ;;
    aarch64*) echo "ARM aarch64" ;;
    *) echo "x86-64" ;;
  esac
}

check_install() {
  local preset=$1 prefix=$2 path kind version expected
  for path in sbin/mtd-update bin/mtd-update-pack libexec/mtd-update-pack/read-package \
    share/man/man8/mtd-update.8.gz share/man/man1/mtd-update-pack.1.gz; do
    [ -e "$prefix/$path" ] || die "$preset: the install holds no $path"
  done
  [ ! -e "$prefix/bin/mtd-update" ] || die "$preset: mtd-update is installed in bin"
  if find "$builds/$preset" -name '*_test' -type f | grep -q .; then
    die "$preset: test executables were built"
  fi
  # A device's programs take no system root from the environment: the name they would read
  # it from is nowhere in them.
  for path in sbin/mtd-update libexec/mtd-update-pack/read-package; do
    ! grep -q -a MTD_UPDATE_SYSTEM_ROOT "$prefix/$path" ||
      die "$preset: $path reads MTD_UPDATE_SYSTEM_ROOT"
  done
  kind=$(file -b "$prefix/sbin/mtd-update")
  [[ $kind == *"$(expected_machine "$preset")"* ]] || die "$preset: the updater is $kind"
  case $preset in
    *-static) [[ $kind == *"static"* ]] || die "$preset: the updater is not static: $kind" ;;
    *) [[ $kind == *"dynamically linked"* ]] || die "$preset: the updater is not dynamic: $kind" ;;
  esac
  if [[ $preset == release* ]]; then
    version=$(sed -n 's/^project(mtd-update VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
    # The version, then the default partition and erase count the presets build for.
    expected="mtd-update $version"$'\n'"partition /dev/mtd5, erases 1784 eraseblocks"
    [ "$("$prefix/sbin/mtd-update" --version)" = "$expected" ] ||
      die "$preset: the installed mtd-update does not say its version $version and its partition"
  fi
}

build_presets() {
  local prefixes preset
  prefixes=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now and must go on any exit
  trap "rm -rf -- '$prefixes'" EXIT
  hide_test_tools
  for preset in "${shipping_presets[@]}"; do
    say "preset $preset: configure, build and install without GoogleTest and qemu-user"
    rm -rf -- "${builds:?}/$preset"
    cmake --preset "$preset" -B "$builds/$preset" >/dev/null
    cmake --build "$builds/$preset" >/dev/null
    cmake --install "$builds/$preset" --prefix "$prefixes/$preset" >/dev/null
    check_install "$preset" "$prefixes/$preset"
    say "preset $preset installed: $(file -b "$prefixes/$preset/sbin/mtd-update" | cut -d, -f1-2)"
  done
}

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-no-tests.sh (takes no arguments)"
  cd "$project_root"
  if [ "${MTD_UPDATE_IN_PRIVATE_MOUNTS:-}" = 1 ]; then
    build_presets
    return
  fi
  ensure_packages cmake ninja-build g++ libboost-dev file g++-arm-linux-gnueabihf \
    g++-aarch64-linux-gnu
  local namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)
  MTD_UPDATE_IN_PRIVATE_MOUNTS=1 "${namespace[@]}" "$project_root/scripts/test-no-tests.sh"
  say "every shipping preset builds and installs without GoogleTest and qemu-user"
}

main "$@"
