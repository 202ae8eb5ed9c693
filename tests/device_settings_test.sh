#!/bin/bash
# A board with another layout sets the partition and the erase count when it configures the
# build; nothing of the default device may remain in what that build makes for it. Configures
# the project with mtd3 and 1000 eraseblocks (nothing compiled) and checks the updater's
# definitions, the pack script's fit check, the manual pages as built and as installed, the
# NAND lane's facts and the package description; then that values the kernel or the
# arithmetic cannot take stop the configuration with a message that names the setting.
#
#   device_settings_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# Whether FILE holds TEXT (a fixed string); says so when it does not.
expect_in() {
  grep -qF -- "$2" "$1" || fail "$1 does not hold '$2'"
}

# Whether FILE is free of the default device's partition and count. mtd-update(8) states the
# defaults of the settings, each on a line of its own.
expect_no_default() {
  if grep -nE 'mtd5|\b1784\b' "$1" | grep -vE '^[0-9]+:\.B (mtd5|1784)$' >&2; then
    fail "$1 still names the default device"
  fi
}

build=$work/build
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DMTD_UPDATE_PARTITION=mtd3 \
  -DMTD_UPDATE_ERASE_BLOCKS=1000 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

# The updater's code gets them as definitions.
flags=$(cat "$build"/device/CMakeFiles/device.dir/flags.make "$build"/tools/CMakeFiles/mtd-update.dir/flags.make)
for definition in '-DMTD_UPDATE_PARTITION=\"mtd3\"' -DMTD_UPDATE_ERASE_BLOCKS=1000; do
  [[ $flags == *"$definition"* ]] || fail "the compiler is not given $definition"
done

# The pack script refuses what does not fit 1000 eraseblocks, and takes what does; its reader
# is not built, so a package is not finished, but the fit check comes before anything else.
pack=$build/pack/mtd-update-pack
expect_no_default "$pack"
head -c 4004 /dev/zero >"$work/large.bin"
head -c 4000 /dev/zero >"$work/exact.bin"
if sh "$pack" --erase-size 4 "$work/large.bin" "$work/package" 2>"$work/large.err"; then
  fail "the pack took an image of 1001 eraseblocks"
fi
expect_in "$work/large.err" "4004 bytes do not fit in 1000 eraseblocks of 4 bytes (4000 bytes)"
sh "$pack" --erase-size 4 "$work/exact.bin" "$work/package" 2>"$work/exact.err" || true
if grep -F 'do not fit' "$work/exact.err" >&2; then fail "the pack refused 1000 eraseblocks"; fi
sh "$pack" --help >"$work/help.txt"
expect_in "$work/help.txt" "refuse an image larger than 1000 eraseblocks of N bytes"

# The manual pages, as the build lints them and as an install writes them.
cmake -DCMAKE_INSTALL_PREFIX="$work/prefix" -P "$build/man/cmake_install.cmake" >/dev/null
cmake -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_COMPONENT=usb \
  -P "$build/man/cmake_install.cmake" >/dev/null
while read -r page text; do
  section=${page##*.}
  gzip -dc "$work/prefix/share/man/man$section/$page.gz" >"$work/$page"
  for file in "$build/man/$page" "$work/$page"; do
    expect_no_default "$file"
    expect_in "$file" "$text"
  done
done <<'EOF'
mtd-update.8 /dev/mtd3
mtd-update-pack.1 1000 eraseblocks
mtd-update-usb.8 /dev/mtd3
EOF
expect_in "$work/mtd-update.8" "partition /dev/mtd3, erases 1000 eraseblocks"
expect_in "$work/mtd-update.8" "flash_erase /dev/mtd3 0 1000"
expect_in "$work/mtd-update-pack.1" "do not fit in 1000 eraseblocks of"

# The NAND lane's facts.
(
  # shellcheck source=/dev/null
  source "$build/device_facts.bash"
  [ "$PARTITION" = mtd3 ] || fail "device_facts.bash gives the partition $PARTITION"
  [ "$ERASE_BLOCKS" = 1000 ] || fail "device_facts.bash gives the erase count $ERASE_BLOCKS"
  exit "$failures"
) || failures=$((failures + $?))

# The updater's package tells which partition it writes.
expect_in "$build/CPackConfig.cmake" "raw NAND partition /dev/mtd3"

# Values that name no partition, or no count the updater and the pack can work with. One
# tree for all of them, so that only the first finds the compiler; each run sets both, the
# other at its default, the later -D winning.
bad=$work/bad
while IFS='|' read -r setting value; do
  if cmake -S "$source_dir" -B "$bad" -DBUILD_TESTING=OFF -DMTD_UPDATE_PARTITION=mtd5 \
    -DMTD_UPDATE_ERASE_BLOCKS=1784 "-D$setting=$value" >"$work/bad.log" 2>&1; then
    fail "$setting='$value' was taken"
  else
    expect_in "$work/bad.log" "$setting is '$value'"
  fi
done <<'EOF'
MTD_UPDATE_PARTITION|mtd
MTD_UPDATE_PARTITION|5
MTD_UPDATE_PARTITION|/dev/mtd5
MTD_UPDATE_PARTITION|mtd5a
MTD_UPDATE_PARTITION|mtd-5
MTD_UPDATE_PARTITION|
MTD_UPDATE_ERASE_BLOCKS|0
MTD_UPDATE_ERASE_BLOCKS|-1
MTD_UPDATE_ERASE_BLOCKS|01784
MTD_UPDATE_ERASE_BLOCKS|1784.5
MTD_UPDATE_ERASE_BLOCKS|0x700
MTD_UPDATE_ERASE_BLOCKS|1000000000
MTD_UPDATE_ERASE_BLOCKS|
EOF

[ "$failures" -eq 0 ] || { printf '%s failures\n' "$failures" >&2; exit 1; }
echo "device settings: all checks passed"
