# shellcheck shell=bash
# Shared by the scripts in scripts/: where the project is, plain progress lines, and
# installing the Debian packages a script needs when they are missing.

# shellcheck disable=SC2034 # used by the scripts that source this file
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

say() { printf '==> %s\n' "$*"; }

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# apt-get's option to wait for the package manager's lock, which another apt or an automatic
# update may hold for a while, instead of failing at once; bounded, in seconds.
# shellcheck disable=SC2034 # used by the scripts that source this file
readonly apt_lock_wait=(-o DPkg::Lock::Timeout=600)

# Installs, without asking, those of the named Debian packages that are not installed yet;
# waits for the package manager's lock while another apt holds it (apt_lock_wait).
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
  # env: sudo would not pass DEBIAN_FRONTEND on.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_lock_wait[@]}" update -qq </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_lock_wait[@]}" \
    install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# What building and testing the program needs on a fresh machine; mandoc checks the manual
# pages.
ensure_build_packages() {
  ensure_packages cmake ninja-build g++ libboost-dev libgtest-dev mandoc
}

# What the simulated device needs: its flash tools are Python, its environment is kept by
# the real U-Boot environment tools, and a device that holds keys verifies with openssl.
ensure_sim_packages() {
  ensure_packages python3 libubootenv-tool openssl
}

# What building and `ctest --preset dev` need: systemd brings systemd-analyze, which checks
# the USB handler's unit; busybox runs the environment scripts and the USB handler as a
# device does; a PKCS#11 token in software and OpenSC's pkcs11-tool, through which the
# pack's tests sign; kconfig-frontends evaluates the Buildroot package's options.
ensure_dev_packages() {
  ensure_build_packages
  ensure_sim_packages
  ensure_packages busybox-static systemd softhsm2 opensc kconfig-frontends
}
