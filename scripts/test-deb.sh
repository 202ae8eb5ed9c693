#!/usr/bin/env bash
# Builds the Debian packages of the shipping presets: mtd-update (the device's updater) and
# mtd-update-pack (the pack script and its compiled reader) for amd64, armhf and arm64, and
# the architecture-independent mtd-update-ubootenv, mtd-update-usb and mtd-update-mender. Holds each to lintian
# --pedantic and the programs to hardening-check, checks that the cross packages' library
# dependencies are those the executables' versioned symbols (objdump -T) ask for, and that
# apt takes mtd-update only with the environment scripts, from mtd-update-ubootenv or another
# package that provides mtd-update-environment; then installs the five amd64-built packages
# with apt-get --no-install-recommends, so that what they depend on must suffice, runs a
# pack-and-update round trip on the simulated device with the installed programs, and purges
# them again. Runs as root (or
# with password-less sudo for dpkg); installs what is missing; takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=scripts/lib/update_package.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/update_package.sh"

readonly packages=(mtd-update mtd-update-ubootenv mtd-update-pack mtd-update-usb mtd-update-mender)
# The entry of mtd-update's Depends that names the environment scripts.
readonly environment_entry="mtd-update-ubootenv | mtd-update-environment"
readonly pack_reader=usr/libexec/mtd-update-pack/read-package
readonly run_limit=60 # seconds for one run of an installed program; each needs well under one
# lintian's tags that stay, each for a reason:
# (none at present; list tags here with why they cannot be fixed)
readonly allowed_tags=()
sudo=()
work=
installed=

expect_equal() {
  local what=$1 expected=$2 actual=$3
  [ "$expected" = "$actual" ] ||
    die "$what: expected $(printf '%q' "$expected"), got $(printf '%q' "$actual")"
}

cleanup() {
  if [ -n "$installed" ]; then
    say "purging ${packages[*]}"
    "${sudo[@]}" dpkg --purge "${packages[@]}" >/dev/null || true
  fi
  [ -z "$work" ] || rm -rf -- "$work"
}

build_packages() {
  local preset=$1
  say "building preset $preset and its Debian packages (cpack -G DEB)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
  rm -f -- build/"$preset"/*.deb
  (cd "build/$preset" && cpack -G DEB >/dev/null)
}

# The one package NAME for ARCH that the preset's build made.
package_file() {
  local preset=$1 name=$2 arch=$3
  local files=(build/"$preset"/"${name}"_*_"$arch".deb)
  if [ ! -f "${files[0]}" ]; then
    [ "$name" != mtd-update-ubootenv ] || die "build/$preset holds no $name package:" \
      "the build has no ubootenv install component (the folder ubootenv/)"
    die "build/$preset holds no $name package for $arch"
  fi
  [ "${#files[@]}" -eq 1 ] || die "build/$preset holds several $name packages for $arch"
  printf '%s\n' "${files[0]}"
}

# No tag at all but those listed above; never a hardening one.
check_lintian() {
  local deb=$1 report tag
  say "lintian --pedantic $deb"
  report=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>&1 |
    grep -v '^running with root privileges') || true
  [ -z "$report" ] || printf '%s\n' "$report" | sed 's/^/    | /'
  while read -r tag; do
    [ -n "$tag" ] || continue
    [[ $tag != hardening-* ]] || die "lintian reports $tag"
    [[ " ${allowed_tags[*]} " == *" $tag "* ]] || die "lintian tag $tag is not allowed"
  done < <(sed -n 's/^[EWIPXOC]: [^ ]* \([^ ]*\).*/\1/p' <<<"$report")
}

# hardening-check's control flow check looks for the x86 IBT and shadow stack note, which no
# program linked with Debian 12's C library start files carries, and which ARM has not.
check_hardening() {
  local program=$1 options=(--nocfprotection)
  # The pack's reader is built with the same fortification, but none of its calls is one that
  # fortification can check (its reads and copies have sizes known only as it runs, and its
  # one formatted print became a fixed line): hardening-check takes a program with no checked
  # call for an unfortified one. mtd-update is held to that check.
  [[ $program != */read-package ]] || options+=(--nofortify)
  # Its stack clash check disassembles with the build machine's objdump, which knows no ARM.
  hardening-check "${options[@]}" "$program" 2>/dev/null | sed 's/^/    | /' ||
    die "hardening-check fails for $program"
}

unpack() {
  local deb=$1 root=$2
  rm -rf -- "$root"
  mkdir -p -- "$root"
  dpkg-deb -x "$deb" "$root"
}

# The version in the Depends entry of PACKAGE, empty when it names none; fails when there is
# no entry.
depends_version() {
  local deb=$1 package=$2 entry
  entry=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -E "^${package//+/\\+}( |$)") ||
    die "$deb does not depend on $package"
  sed -n 's/.*(>= \(.*\))/\1/p' <<<"$entry"
}

# The package depends on the environment scripts.
check_environment_entry() {
  local deb=$1
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -Fqx -- "$environment_entry" ||
    die "$deb does not depend on $environment_entry"
}

# The highest version node with PREFIX that the executable references, by objdump -T.
highest_node() {
  local objdump=$1 program=$2 prefix=$3
  "$objdump" -T "$program" | grep -o "(${prefix}_[0-9.]*)" | tr -d '()' | sed "s/^${prefix}_//" |
    sort -V | tail -n 1
}

# The cross package's library dependencies against what its executable references: the C
# library at exactly the newest GLIBC node; the C++ library as in the amd64 package, which
# dpkg-shlibdeps computed, when both executables need the same newest GLIBCXX node; the GCC
# runtime no newer than its newest GCC node.
check_cross_depends() {
  local deb=$1 objdump=$2 native_deb=$3 native_program=$4 path=$5 program node version
  program=$work/$(basename "$deb")/$path
  unpack "$deb" "$work/$(basename "$deb")"
  say "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -f "$deb" Depends | grep -Eq -- '-cross|:arm' && die "$deb names a cross package"
  [[ $path != usr/sbin/mtd-update ]] || check_environment_entry "$deb"
  expect_equal "$deb: libc6 version" "$(highest_node "$objdump" "$program" GLIBC)" \
    "$(depends_version "$deb" libc6)"
  node=$(highest_node "$objdump" "$program" GLIBCXX)
  expect_equal "$deb: newest GLIBCXX node, as amd64's" "$(highest_node objdump "$native_program" GLIBCXX)" "$node"
  expect_equal "$deb: libstdc++6 version, as amd64's" "$(depends_version "$native_deb" libstdc++6)" \
    "$(depends_version "$deb" libstdc++6)"
  node=$(highest_node "$objdump" "$program" GCC)
  if [ -n "$node" ]; then
    version=$(depends_version "$deb" libgcc-s1)
    dpkg --compare-versions "$version" le "$node" ||
      die "$deb: libgcc-s1 (>= $version) is stricter than GCC_$node"
  fi
  check_hardening "$program"
}

# The packages holds what each is for, and nothing in /etc but mtd-update-usb's and
# mtd-update-mender's conffiles.
check_contents() {
  local preset=$1 arch=$2 root=$work/contents path
  rm -rf -- "$root"
  local package package_arch deb
  for package in "${packages[@]}"; do
    case $package in
      mtd-update-ubootenv | mtd-update-usb | mtd-update-mender) package_arch=all ;;
      *) package_arch=$arch ;;
    esac
    deb=$(package_file "$preset" "$package" "$package_arch")
    unpack "$deb" "$root/$package"
    [ -f "$root/$package/usr/share/doc/$package/copyright" ] || die "$package has no copyright file"
    if [ "$package" = mtd-update-usb ] || [ "$package" = mtd-update-mender ]; then
      expect_equal "$package's files in /etc" "./etc/default/$package" \
        "$(cd "$root/$package" && find ./etc -type f)"
      expect_equal "$package's conffiles" "/etc/default/$package" \
        "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
    else
      [ ! -e "$root/$package/etc" ] || die "$package installs into /etc"
    fi
  done
  for path in mtd-update/usr/sbin/mtd-update mtd-update/usr/share/man/man8/mtd-update.8.gz \
    mtd-update-pack/usr/bin/mtd-update-pack mtd-update-pack/$pack_reader \
    mtd-update-pack/usr/share/man/man1/mtd-update-pack.1.gz \
    mtd-update-ubootenv/usr/share/doc/mtd-update-ubootenv/examples/fw_env.config \
    mtd-update-usb/usr/libexec/mtd-update/usb/mtd-update-usb \
    mtd-update-usb/usr/lib/udev/rules.d/90-mtd-update-usb.rules \
    mtd-update-usb/usr/lib/systemd/system/mtd-update-usb@.service \
    mtd-update-usb/usr/share/doc/mtd-update-usb/examples/mdev.conf \
    mtd-update-usb/usr/share/man/man8/mtd-update-usb.8.gz \
    mtd-update-mender/usr/share/mender/modules/v3/mtd-update; do
    [ -e "$root/$path" ] || die "package ${path%%/*} holds no /${path#*/}"
  done
  [ ! -e "$root/mtd-update/usr/bin" ] || die "mtd-update installs into /usr/bin"
  # The page names the sample where the package puts it, whatever prefix the build had.
  zcat "$root/mtd-update/usr/share/man/man8/mtd-update.8.gz" |
    grep -qF /usr/share/doc/mtd-update-ubootenv/examples/fw_env.config ||
    die "mtd-update(8) does not name the sample where mtd-update-ubootenv installs it"
}

check_fields() {
  local deb=$1 field=$2 expected=$3
  expect_equal "$(basename "$deb") $field" "$expected" "$(dpkg-deb -f "$deb" "$field")"
}

# An image packed by the installed mtd-update-pack, written by the installed mtd-update to a
# fresh simulated device, recorded, and read back equal.
# Runs the installed updater in the package folder in a mount namespace of its own, with a
# /run of its own for its lock and a socket of the test's at /dev/log (tests/with_dev_log.py),
# so that nothing of the run reaches the machine's /run or syslog; prints its standard output.
# The namespace is a plain one as root, else one in a user namespace of its own.
run_installed_updater() {
  local namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)
  (cd "$work/package" && "${namespace[@]}" sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh \
    /usr/bin/python3 -B "$project_root/tests/with_dev_log.py" "$work/syslog" \
    timeout "$run_limit" mtd-update)
}

round_trip() {
  local digest out
  say "pack-and-update round trip with the installed programs on the simulated device"
  head -c $((100 * 2048 + 5)) /dev/urandom >"$work/firmware.bin"
  timeout "$run_limit" mtd-update-pack --page-size 2048 "$work/firmware.bin" "$work/package" >/dev/null
  digest=$(manifest_checksum "$work/package")
  [ -f "$work/package/$digest" ] || die "mtd-update-pack made no image named $digest"
  out=$(run_installed_updater | updater_lines)
  expect_equal "first run's output" "get_mtd_firmware_checksum()" "$out"
  expect_equal "first run's syslog message" "updated: $digest" \
    "$(tr '\0' '\n' <"$work/syslog" | sed -n 's/^<13>.* mtd-update\[[0-9]*\]: \(updated: [0-9a-f]*\) .*/\1/p')"
  expect_equal "record" "checksum $digest" "$(mtd_dumpxenv2.bash | grep checksum)"
  expect_equal "flash read back" "$digest" "$(flash_digest "$work/package/$digest")"
  out=$(run_installed_updater | updater_lines)
  expect_equal "second run's output" \
    "get_mtd_firmware_checksum($digest)$(printf '\nfirmware had already update!!!%.0s' 1 2 3 4 5)" "$out"
}

# The state of /etc/fw_env.config: its digest, or that there is none.
fw_env_state() {
  if [ -e /etc/fw_env.config ]; then md5sum </etc/fw_env.config; else echo absent; fi
}

# apt-get (as root) on the package files given by their paths, which it takes only so.
apt_get_debs() {
  local arguments=() argument
  for argument in "$@"; do
    [[ $argument != *.deb ]] || argument=$(realpath -- "$argument")
    arguments+=("$argument")
  done
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_lock_wait[@]}" "${arguments[@]}" </dev/null
}

# What apt would install for the package files given, without Recommends: their names, or
# nothing when it would not.
apt_would_install() {
  local plan
  plan=$(apt_get_debs install -s --no-install-recommends "$@" 2>/dev/null) || return 0
  sed -n 's/^Inst \([^ ]*\) .*/ \1 /p' <<<"$plan" | tr -d '\n'
}

# A device's own environment scripts: an empty package that provides mtd-update-environment.
own_environment_deb() {
  local root=$work/own-environment
  mkdir -p -- "$root/DEBIAN"
  printf '%s\n' 'Package: own-environment' 'Version: 1' 'Architecture: all' \
    'Maintainer: test-deb.sh <root@localhost>' 'Provides: mtd-update-environment' \
    'Description: environment scripts of a device of its own' >"$root/DEBIAN/control"
  dpkg-deb --build --root-owner-group "$root" "$work/own-environment_1_all.deb" >/dev/null
  printf '%s\n' "$work/own-environment_1_all.deb"
}

# apt installs mtd-update with either provider of the environment scripts, never without one.
check_environment_dependency() {
  local native_deb=$1 ubootenv_deb=$2 would
  say "apt takes mtd-update only with environment scripts"
  would=$(apt_would_install "$native_deb")
  [[ $would != *" mtd-update "* ]] ||
    die "apt would install mtd-update without environment scripts: $would"
  would=$(apt_would_install "$native_deb" "$ubootenv_deb")
  [[ $would == *" mtd-update "* && $would == *" mtd-update-ubootenv "* ]] ||
    die "apt would not install mtd-update with mtd-update-ubootenv: $would"
  would=$(apt_would_install "$native_deb" "$(own_environment_deb)")
  [[ $would == *" mtd-update "* && $would == *" own-environment "* &&
    $would != *" mtd-update-ubootenv "* ]] ||
    die "apt would not install mtd-update with a package of its own that provides" \
      "mtd-update-environment: $would"
}

install_and_run() {
  local debs=("$@") package before
  for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
      die "$package is installed already; this test installs and purges its own build"
    fi
  done
  before=$(fw_env_state)
  say "apt-get install --no-install-recommends ${debs[*]}"
  installed=1
  apt_get_debs install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
  expect_equal "/etc/fw_env.config after installing" "$before" "$(fw_env_state)"
  export PATH="$project_root/sim/bin:/usr/sbin:/usr/bin:$PATH" MTD_SIM_DIR="$work/device"
  expect_equal "mtd-update on PATH" /usr/sbin/mtd-update "$(command -v mtd-update)"
  expect_equal "mtd-update-pack on PATH" /usr/bin/mtd-update-pack "$(command -v mtd-update-pack)"
  # The packages are built with the default partition and erase count.
  expect_equal "mtd-update --version" "mtd-update $(dpkg-query -W -f='${Version}' mtd-update)
partition /dev/mtd5, erases 1784 eraseblocks" "$(timeout "$run_limit" mtd-update --version)"
  round_trip
  # The module as the client finds it, answering one of its questions.
  expect_equal "the update module's SupportsRollback" No \
    "$(timeout "$run_limit" /usr/share/mender/modules/v3/mtd-update SupportsRollback "$work")"
  say "purging ${packages[*]}"
  "${sudo[@]}" dpkg --purge "${packages[@]}" >/dev/null
  installed=
  if [ -e /usr/sbin/mtd-update ] || [ -e /usr/bin/mtd-update-pack ] ||
    [ -e /etc/default/mtd-update-usb ] || [ -e /usr/share/mender/modules/v3/mtd-update ] ||
    [ -e /etc/default/mtd-update-mender ]; then
    die "the programs are still there after the purge"
  fi
  expect_equal "/etc/fw_env.config after purging" "$before" "$(fw_env_state)"
}

main() {
  [ "$#" -eq 0 ] || die "usage: scripts/test-deb.sh (takes no arguments)"
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
  ensure_build_packages
  ensure_sim_packages
  ensure_packages dpkg-dev lintian devscripts mtd-utils g++-arm-linux-gnueabihf \
    g++-aarch64-linux-gnu
  cd "$project_root"
  work=$(mktemp -d)
  trap cleanup EXIT

  local preset arch deb objdump native_deb native_program ubootenv_deb pack_deb native_reader
  local usb_deb mender_deb
  build_packages release
  check_contents release amd64
  for deb in build/release/*.deb; do check_lintian "$deb"; done
  native_deb=$(package_file release mtd-update amd64)
  ubootenv_deb=$(package_file release mtd-update-ubootenv all)
  pack_deb=$(package_file release mtd-update-pack amd64)
  usb_deb=$(package_file release mtd-update-usb all)
  mender_deb=$(package_file release mtd-update-mender all)
  native_program=$work/native/usr/sbin/mtd-update
  unpack "$native_deb" "$work/native"
  say "$(basename "$native_deb"): Depends: $(dpkg-deb -f "$native_deb" Depends)"
  check_hardening "$native_program"
  native_reader=$work/native-pack/$pack_reader
  unpack "$pack_deb" "$work/native-pack"
  say "$(basename "$pack_deb"): Depends: $(dpkg-deb -f "$pack_deb" Depends)"
  depends_version "$pack_deb" libc6 >/dev/null
  check_hardening "$native_reader"
  check_environment_entry "$native_deb"
  check_fields "$native_deb" Recommends openssl
  check_fields "$pack_deb" Recommends openssl
  check_fields "$ubootenv_deb" Depends libubootenv-tool
  check_fields "$ubootenv_deb" Provides mtd-update-environment
  check_fields "$usb_deb" Depends "mtd-update, mount"
  check_fields "$mender_deb" Depends mtd-update
  check_fields "$mender_deb" Enhances mender-client

  for preset in armhf aarch64; do
    build_packages "$preset"
    arch=armhf
    [ "$preset" = armhf ] || arch=arm64
    objdump=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-objdump
    deb=$(package_file "$preset" mtd-update "$arch")
    check_lintian "$deb"
    check_cross_depends "$deb" "$objdump" "$native_deb" "$native_program" usr/sbin/mtd-update
    deb=$(package_file "$preset" mtd-update-pack "$arch")
    check_lintian "$deb"
    check_cross_depends "$deb" "$objdump" "$pack_deb" "$native_reader" "$pack_reader"
  done

  check_environment_dependency "$native_deb" "$ubootenv_deb"
  install_and_run "$native_deb" "$ubootenv_deb" "$pack_deb" "$usb_deb" "$mender_deb"
  say "the Debian packages pass lintian, install, run, update the simulated device and purge"
}

main "$@"
