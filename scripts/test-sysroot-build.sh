#!/usr/bin/env bash
# Builds for armhf the way Buildroot and Yocto build a CMake project, and checks what it
# installs: the Unix Makefiles generator, a toolchain file of their shape (the compilers,
# CMAKE_SYSROOT, the CMAKE_FIND_ROOT_PATH_MODE_* settings), a staging sysroot holding the
# target's C and C++ libraries and Boost, `-DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF`,
# then `make` and `make DESTDIR=... install`. The installed tree must hold the programs,
# pages and scripts in their places, for the target, and no path of the build machine.
# contrib/buildroot and contrib/yocto describe this same invocation. Installs what is
# missing; takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

readonly triplet=arm-linux-gnueabihf
readonly build=build/sysroot-armhf

# A staging sysroot as those build systems make one: the toolchain's target libraries, and
# Boost's headers under usr/include with no CMake package files, as Buildroot installs them
# (--no-cmake-config).
make_sysroot() {
  local sysroot=$1
  mkdir -p "$sysroot/usr/include"
  ln -s "/usr/$triplet" "$sysroot/usr/$triplet"
  ln -s /usr/include/boost "$sysroot/usr/include/boost"
}

write_toolchain_file() {
  local file=$1 sysroot=$2
  cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER /usr/bin/$triplet-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/$triplet-g++)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

expect_file() {
  local destdir=$1 path=$2
  [ -f "$destdir/$path" ] || die "the install holds no /$path"
}

check_tree() {
  local destdir=$1 sysroot=$2 kind found program sample
  expect_file "$destdir" usr/sbin/mtd-update
  expect_file "$destdir" usr/bin/mtd-update-pack
  expect_file "$destdir" usr/libexec/mtd-update-pack/read-package
  expect_file "$destdir" usr/share/man/man8/mtd-update.8.gz
  expect_file "$destdir" usr/share/man/man1/mtd-update-pack.1.gz
  if [ -d ubootenv ]; then
    local script
    for script in mtd_dumpxenv2.bash mtd_setxenv2str.bash mtd_unsetxenv2.bash; do
      [ -x "$destdir/usr/bin/$script" ] || die "the install holds no executable /usr/bin/$script"
    done
    expect_file "$destdir" usr/share/doc/mtd-update-ubootenv/examples/fw_env.config
  fi
  [ ! -e "$destdir/etc" ] || die "the install writes into /etc"
  [ ! -e "$destdir/usr/bin/mtd-update" ] || die "mtd-update is installed in /usr/bin"
  [ -x "$destdir/usr/bin/mtd-update-pack" ] || die "mtd-update-pack is not executable"
  for program in usr/sbin/mtd-update usr/libexec/mtd-update-pack/read-package; do
    kind=$(file -b "$destdir/$program")
    [[ $kind == *"ARM, EABI5"*"dynamically linked"*"/lib/ld-linux-armhf.so.3"* ]] ||
      die "/$program is not an armhf program for the device: $kind"
  done
  # The page names the sample where this install put it.
  sample=/usr/share/doc/mtd-update-ubootenv/examples/fw_env.config
  if [ -d ubootenv ]; then
    zcat "$destdir/usr/share/man/man8/mtd-update.8.gz" | grep -qF "$sample" ||
      die "mtd-update(8) does not name $sample"
  fi
  ! zcat "$destdir/usr/share/man/man8/mtd-update.8.gz" | grep -qF /usr/local ||
    die "mtd-update(8) names a path under /usr/local"
  found=$(grep -rlF -e "$PWD" -e "$sysroot" "$destdir" || true)
  [ -z "$found" ] || die "installed files name the build machine's paths: $found"
  found=$(find "$destdir" -type f -printf '/%P\n' | sort)
  say "installed:"$'\n'"$found"
}

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-sysroot-build.sh (takes no arguments)"
  ensure_packages cmake make g++ libboost-dev file "g++-$triplet"
  cd "$project_root"
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now and must go on any exit
  trap "rm -rf -- '$work'" EXIT
  make_sysroot "$work/sysroot"
  write_toolchain_file "$work/toolchain.cmake" "$work/sysroot"
  rm -rf -- "$build"
  say "configuring with Unix Makefiles, a sysroot toolchain file, prefix /usr and no tests"
  cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
  say "make, then make DESTDIR=... install"
  make -C "$build" -j2 >/dev/null
  make -C "$build" DESTDIR="$work/target" install >/dev/null
  check_tree "$work/target" "$work/sysroot"
  say "the sysroot build installs a clean tree for the device"
}

main "$@"
