#!/bin/bash
# The external tree's Config.in as Buildroot's Kconfig evaluates it: kconfig-conf
# --olddefconfig over a stub of the Buildroot symbols it uses, declared with the choices and
# defaults Buildroot gives them (init system BusyBox, /dev by devtmpfs only, busybox on, bash
# and OpenSSL off), and a toolchain that has what the package needs unless a case takes it
# away. Each case starts from a few lines of .config and checks the symbols that come out.
set -euo pipefail

external=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/Config.in" <<'EOF'
mainmenu "Buildroot stub"

config BR2_USE_MMU
	bool "MMU"
	default y

# Toolchain: each capability a switch of its own, on by default.
config BR2_INSTALL_LIBSTDCPP
	bool "C++"
	default y
config BR2_TOOLCHAIN_HAS_THREADS
	bool "threads"
	default y
config BR2_USE_WCHAR
	bool "wchar"
	default y
config BR2_TOOLCHAIN_HAS_SSP
	bool "stack protector"
	default y
config BR2_TOOLCHAIN_GCC_AT_LEAST_9
	bool "gcc >= 9"
	default y

choice
	prompt "kernel headers"
	default HEADERS_5_10
config HEADERS_4_9
	bool "4.9"
	select BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_9
config HEADERS_4_10
	bool "4.10"
	select BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_10
config HEADERS_5_10
	bool "5.10"
	select BR2_TOOLCHAIN_HEADERS_AT_LEAST_5_10
endchoice
config BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_9
	bool
config BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_10
	bool
	select BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_9
config BR2_TOOLCHAIN_HEADERS_AT_LEAST_5_10
	bool
	select BR2_TOOLCHAIN_HEADERS_AT_LEAST_4_10

config BR2_HOST_CMAKE_AT_LEAST_3_21
	bool
config BR2_HOST_CMAKE_AT_LEAST_3_22
	bool
	select BR2_HOST_CMAKE_AT_LEAST_3_21
config BR2_HOST_CMAKE_AT_LEAST
	string
	default "3.22" if BR2_HOST_CMAKE_AT_LEAST_3_22
	default "3.21" if BR2_HOST_CMAKE_AT_LEAST_3_21
	default "3.18"

choice
	prompt "Init system"
	default BR2_INIT_BUSYBOX
config BR2_INIT_BUSYBOX
	bool "BusyBox"
	select BR2_PACKAGE_BUSYBOX
config BR2_INIT_SYSTEMD
	bool "systemd"
	select BR2_PACKAGE_SYSTEMD
config BR2_INIT_NONE
	bool "None"
endchoice

choice
	prompt "/dev management" if !BR2_INIT_SYSTEMD
	default BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_DEVTMPFS
config BR2_ROOTFS_DEVICE_CREATION_STATIC
	bool "Static using device table"
config BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_DEVTMPFS
	bool "Dynamic using devtmpfs only"
config BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_MDEV
	bool "Dynamic using devtmpfs + mdev"
	select BR2_PACKAGE_BUSYBOX
config BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_EUDEV
	bool "Dynamic using devtmpfs + eudev"
	select BR2_PACKAGE_EUDEV
endchoice

config BR2_PACKAGE_BUSYBOX
	bool "BusyBox"
	default y
config BR2_PACKAGE_BASH
	bool "bash"
config BR2_PACKAGE_HAS_UDEV
	bool
config BR2_PACKAGE_SYSTEMD
	bool "systemd"
	depends on BR2_INIT_SYSTEMD
	select BR2_PACKAGE_HAS_UDEV
	select BR2_PACKAGE_UTIL_LINUX
	select BR2_PACKAGE_UTIL_LINUX_MOUNT
config BR2_PACKAGE_EUDEV
	bool "eudev"
	depends on BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_EUDEV
	select BR2_PACKAGE_HAS_UDEV
config BR2_PACKAGE_UTIL_LINUX
	bool "util-linux"
if BR2_PACKAGE_UTIL_LINUX
config BR2_PACKAGE_UTIL_LINUX_MOUNT
	bool "mount/umount"
endif

config BR2_PACKAGE_BOOST
	bool "boost"
	depends on BR2_INSTALL_LIBSTDCPP && BR2_TOOLCHAIN_HAS_THREADS && BR2_USE_WCHAR

config BR2_PACKAGE_MTD
	bool "mtd, jffs2 and ubi/ubifs tools"
if BR2_PACKAGE_MTD
config BR2_PACKAGE_MTD_FLASH_ERASE
	bool "flash_erase"
	default y
config BR2_PACKAGE_MTD_NANDDUMP
	bool "nanddump"
	default y
config BR2_PACKAGE_MTD_NANDWRITE
	bool "nandwrite"
	default y
config BR2_PACKAGE_MTD_MTDINFO
	bool "mtdinfo"
	default y
endif

config BR2_PACKAGE_LIBUBOOTENV
	bool "libubootenv"

config BR2_PACKAGE_OPENSSL_FORCE_LIBOPENSSL
	bool
config BR2_PACKAGE_OPENSSL
	bool "openssl support"
if BR2_PACKAGE_OPENSSL
choice
	prompt "ssl library"
	default BR2_PACKAGE_LIBOPENSSL
config BR2_PACKAGE_LIBOPENSSL
	bool "openssl"
if BR2_PACKAGE_LIBOPENSSL
config BR2_PACKAGE_LIBOPENSSL_BIN
	bool "openssl binary"
endif
config BR2_PACKAGE_LIBRESSL
	bool "libressl"
	depends on !BR2_PACKAGE_OPENSSL_FORCE_LIBOPENSSL
if BR2_PACKAGE_LIBRESSL
config BR2_PACKAGE_LIBRESSL_BIN
	bool "openssl binary"
endif
endchoice
endif

config BR2_EXTERNAL_MTD_UPDATE_PATH
	string
	option env="BR2_EXTERNAL_MTD_UPDATE_PATH"

source "$BR2_EXTERNAL_MTD_UPDATE_PATH/Config.in"
EOF

# Evaluates the stub with `seed` (lines of .config, separated by ';') and prints the result;
# Kconfig's warnings (a select of a symbol whose dependencies are unmet, a line it cannot
# read) go to $work/warnings.
evaluate() {
  local seed=$1 config=$work/.config
  tr ';' '\n' <<<"$seed" >"$config"
  # CONFIG_ empty: symbols carry no prefix in .config, as in Buildroot.
  (cd "$work" && CONFIG_='' BR2_EXTERNAL_MTD_UPDATE_PATH=$external KCONFIG_CONFIG=$config \
    kconfig-conf -s --olddefconfig Config.in) 2>"$work/warnings"
  cat "$config"
}

# One row a case: its name, the .config it starts from, and what must come out, separated by
# ';': SYMBOL=VALUE (that line is in the result), !SYMBOL (the symbol is not set: absent, or
# "is not set"), "# TEXT" (the menu shows that comment; Kconfig writes it into .config) or
# "!# TEXT" (it does not).
# The comments the menu shows in place of what it hides.
toolchain_comment='# mtd-update needs a toolchain w/ C++, threads, wchar, SSP, gcc >= 9, headers >= 4.10'
usb_comment='# USB stick handler needs systemd, or /dev management by mdev'
cases=(
  "default selection|BR2_PACKAGE_MTD_UPDATE=y|BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_BOOST=y;BR2_PACKAGE_MTD_FLASH_ERASE=y;BR2_PACKAGE_MTD_NANDWRITE=y;BR2_PACKAGE_MTD_NANDDUMP=y;BR2_PACKAGE_MTD_MTDINFO=y;BR2_PACKAGE_MTD_UPDATE_PARTITION=\"mtd5\";BR2_PACKAGE_MTD_UPDATE_ERASE_BLOCKS=1784;BR2_PACKAGE_MTD_UPDATE_UBOOTENV=y;BR2_PACKAGE_LIBUBOOTENV=y;BR2_PACKAGE_MTD_UPDATE_SIGNED_PACKAGES=y;BR2_PACKAGE_LIBOPENSSL=y;BR2_PACKAGE_LIBOPENSSL_BIN=y;BR2_HOST_CMAKE_AT_LEAST=\"3.22\";BR2_PACKAGE_BUSYBOX=y;!BR2_PACKAGE_BASH;!BR2_PACKAGE_MTD_UPDATE_USB;$usb_comment;!$toolchain_comment"
  'partition and erase count set|BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_MTD_UPDATE_PARTITION="mtd7";BR2_PACKAGE_MTD_UPDATE_ERASE_BLOCKS=512|BR2_PACKAGE_MTD_UPDATE_PARTITION="mtd7";BR2_PACKAGE_MTD_UPDATE_ERASE_BLOCKS=512'
  'without the environment scripts|BR2_PACKAGE_MTD_UPDATE=y;# BR2_PACKAGE_MTD_UPDATE_UBOOTENV is not set|BR2_PACKAGE_MTD_UPDATE=y;!BR2_PACKAGE_MTD_UPDATE_UBOOTENV;!BR2_PACKAGE_LIBUBOOTENV'
  'without signed packages|BR2_PACKAGE_MTD_UPDATE=y;# BR2_PACKAGE_MTD_UPDATE_SIGNED_PACKAGES is not set|BR2_PACKAGE_MTD_UPDATE=y;!BR2_PACKAGE_OPENSSL;!BR2_PACKAGE_LIBOPENSSL_BIN'
  'LibreSSL chosen before|BR2_PACKAGE_OPENSSL=y;BR2_PACKAGE_LIBRESSL=y;BR2_PACKAGE_LIBRESSL_BIN=y;BR2_PACKAGE_MTD_UPDATE=y|BR2_PACKAGE_LIBOPENSSL=y;BR2_PACKAGE_LIBOPENSSL_BIN=y;!BR2_PACKAGE_LIBRESSL'
  "USB handler with systemd|BR2_INIT_SYSTEMD=y;BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_MTD_UPDATE_USB=y|BR2_PACKAGE_MTD_UPDATE_USB=y;BR2_PACKAGE_SYSTEMD=y;BR2_PACKAGE_HAS_UDEV=y;BR2_PACKAGE_UTIL_LINUX_MOUNT=y;!$usb_comment"
  "USB handler with mdev|BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_MDEV=y;BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_MTD_UPDATE_USB=y|BR2_PACKAGE_MTD_UPDATE_USB=y;BR2_PACKAGE_BUSYBOX=y;!$usb_comment"
  'USB handler with devtmpfs only|BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_MTD_UPDATE_USB=y|BR2_PACKAGE_MTD_UPDATE=y;!BR2_PACKAGE_MTD_UPDATE_USB'
  "USB handler with eudev, no systemd|BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_EUDEV=y;BR2_PACKAGE_MTD_UPDATE=y;BR2_PACKAGE_MTD_UPDATE_USB=y|BR2_PACKAGE_HAS_UDEV=y;!BR2_PACKAGE_MTD_UPDATE_USB;$usb_comment"
  "toolchain without SSP|# BR2_TOOLCHAIN_HAS_SSP is not set;BR2_PACKAGE_MTD_UPDATE=y|!BR2_PACKAGE_MTD_UPDATE;!BR2_PACKAGE_BOOST;$toolchain_comment"
  "kernel headers 4.9|HEADERS_4_9=y;BR2_PACKAGE_MTD_UPDATE=y|!BR2_PACKAGE_MTD_UPDATE;$toolchain_comment"
  'kernel headers 4.10|HEADERS_4_10=y;BR2_PACKAGE_MTD_UPDATE=y|BR2_PACKAGE_MTD_UPDATE=y'
  "toolchain without C++|# BR2_INSTALL_LIBSTDCPP is not set;BR2_PACKAGE_MTD_UPDATE=y|!BR2_PACKAGE_MTD_UPDATE;$toolchain_comment"
  "gcc older than 9|# BR2_TOOLCHAIN_GCC_AT_LEAST_9 is not set;BR2_PACKAGE_MTD_UPDATE=y|!BR2_PACKAGE_MTD_UPDATE;$toolchain_comment"
  "without an MMU|# BR2_USE_MMU is not set;BR2_PACKAGE_MTD_UPDATE=y|!BR2_PACKAGE_MTD_UPDATE;!$toolchain_comment"
)

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r name seed expected <<<"$row"
  result=$(evaluate "$seed")
  if [ -s "$work/warnings" ]; then
    printf 'FAIL %s: Kconfig warns: %s\n' "$name" "$(cat "$work/warnings")"
    failures=$((failures + 1))
  fi
  IFS=';' read -ra checks <<<"$expected"
  for check in "${checks[@]}"; do
    case $check in
      '!# '*)
        if grep -qxF -e "${check#!}" <<<"$result"; then
          printf 'FAIL %s: the menu shows "%s"\n' "$name" "${check#!# }"
          failures=$((failures + 1))
        fi
        ;;
      '# '*)
        if ! grep -qxF -e "$check" <<<"$result"; then
          printf 'FAIL %s: the menu lacks "%s"\n' "$name" "${check#\# }"
          failures=$((failures + 1))
        fi
        ;;
      '!'*)
        symbol=${check#!}
        if grep -q "^$symbol=" <<<"$result"; then
          printf 'FAIL %s: %s is set: %s\n' "$name" "$symbol" "$(grep "^$symbol=" <<<"$result")"
          failures=$((failures + 1))
        fi
        ;;
      *)
        if ! grep -qxF -e "$check" <<<"$result"; then
          symbol=${check%%=*}
          printf 'FAIL %s: expected %s, got: %s\n' "$name" "$check" \
            "$(grep -E "^(# )?${symbol}[= ]" <<<"$result" || echo absent)"
          failures=$((failures + 1))
        fi
        ;;
    esac
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "kconfig_test: ${#cases[@]} cases passed"
