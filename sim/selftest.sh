#!/bin/bash
# Self-test of the simulated device.  It uses sim/bin the way the updater, its
# tests and a developer do (sim/bin first on PATH, a state folder in
# MTD_SIM_DIR) and checks that the tools behave like mtd-utils on real NAND
# and like the device's environment scripts.
# Prints "N passed, N failed[, N skipped]"; exits non-zero on any failure.

# Inner `bash -c` scripts get their values as "$1"..., expanded by that shell.
# shellcheck disable=SC2016
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
export PATH="$here/bin:$PATH"
unset MTD_SIM_DIR
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
out=$work/stdout
err=$work/stderr
limit=60 # seconds for any one command; nothing here should come close
passed=0 failed=0 skipped=0 states=0 rc=0

# Default geometry: 2 KiB pages, 8 KiB blocks, 2048 blocks.
page=2048
block=8192
chip=$((2048 * block))

pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  printf 'FAIL: %s\n' "$*" >&2
  if [[ -s $err ]]; then sed 's/^/    stderr: /' "$err" | head -5 >&2; fi
}
skip() {
  skipped=$((skipped + 1))
  printf 'SKIP: %s\n' "$*" >&2
}

# check DESCRIPTION COMMAND...: passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}

# run COMMAND...: bounded; stdout, stderr and status land in $out, $err, $rc.
# The braces also catch bash's own "Killed" note about a command that died.
run() {
  rc=0
  { timeout "$limit" "$@" >"$out" || rc=$?; } 2>"$err"
}

status_is() { [[ $rc == "$1" ]]; }
stderr_has() { grep -qF -- "$1" "$err"; }
stdout_has() { grep -qF -- "$1" "$out"; }
stdout_lacks() { ! grep -qF -- "$1" "$out"; }
stderr_lacks() { ! grep -qF -- "$1" "$err"; }

# Starts a new, not yet existing state folder: the tools must create it.
fresh() {
  states=$((states + 1))
  export MTD_SIM_DIR=$work/state$states
}

random_file() { head -c "$2" /dev/urandom >"$1"; }
ff_bytes() { head -c "$1" /dev/zero | tr '\0' '\377'; }
erased_file() { ff_bytes "$2" >"$1"; }

# dump FILE OFFSET LENGTH [METHOD]: raw flash contents, bad blocks included.
dump() {
  timeout "$limit" nanddump -q --bb="${4:-dumpbad}" -s "$2" -l "$3" -f "$1" /dev/mtd5 2>>"$err"
}

# flash_is FILE OFFSET: the flash at OFFSET holds exactly FILE's bytes.
flash_is() {
  local size
  size=$(stat -c %s "$1")
  dump "$work/region" "$2" "$size" && cmp -s "$1" "$work/region"
}

# erased_at OFFSET LENGTH: that flash range is all 0xFF.
erased_at() {
  erased_file "$work/ff" "$2"
  flash_is "$work/ff" "$1"
}

# slice FILE OFFSET LENGTH > OUT
slice() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=64K status=none; }

md5() { md5sum "$1" | cut -d' ' -f1; }

# --- flash tools --------------------------------------------------------

test_needs_state_folder() {
  local tool
  for tool in "flash_erase /dev/mtd5 0 1784" "nandwrite -s 0 /dev/mtd5 /dev/null" \
    "nanddump -f /dev/null /dev/mtd5" mtd_dumpxenv2.bash "mtd_setxenv2str.bash checksum x" \
    "mtd_unsetxenv2.bash checksum"; do
    # shellcheck disable=SC2086 # the table entries are plain words
    run env -u MTD_SIM_DIR $tool
    check "$tool without MTD_SIM_DIR fails" test "$rc" -ne 0
    check "$tool without MTD_SIM_DIR names it" stderr_has MTD_SIM_DIR
  done
}

test_fresh_chip_is_erased() {
  fresh
  run nanddump -q -f "$work/all" /dev/mtd5
  check "nanddump of a new chip succeeds" status_is 0
  erased_file "$work/ff" "$chip"
  check "a new chip is 16 MiB of 0xFF" cmp -s "$work/all" "$work/ff"
  check "the default geometry is written to the state folder" \
    grep -qx 'blocks=2048' "$MTD_SIM_DIR/geometry"
}

test_write_and_read_back() {
  fresh
  random_file "$work/image" $((150 * page))
  run flash_erase /dev/mtd5 0 1784
  check "flash_erase /dev/mtd5 0 1784 succeeds" status_is 0
  check "flash_erase reports progress" stdout_has "100 % complete"
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "nandwrite -s 0 succeeds" status_is 0
  check "nandwrite reports the blocks it writes" stdout_has "Writing data to block 18 at offset 0x24000"
  run nanddump -q -l $((150 * page)) -f "$work/back" /dev/mtd5
  check "read back with -f has the image's md5" test "$(md5 "$work/back")" = "$(md5 "$work/image")"
  timeout "$limit" nanddump -q -l $((150 * page)) /dev/mtd5 >"$work/back" 2>"$err"
  check "read back on stdout has the image's md5" test "$(md5 "$work/back")" = "$(md5 "$work/image")"
  check "the rest of the chip stays erased" erased_at $((150 * page)) $((chip - 150 * page))
  run nanddump -q -s 0x800 -l 04000 -f "$work/back" /dev/mtd5
  slice "$work/image" 2048 2048 >"$work/expected"
  check "-s and -l take C numbers (hex 0x800, octal 04000)" cmp -s "$work/back" "$work/expected"
  run flash_erase /dev/mtd5 0 0
  check "count 0 erases to the end of the device" erased_at 0 "$chip"
}

test_programming_only_clears_bits() {
  fresh
  random_file "$work/a" $((3 * page))
  random_file "$work/b" $((3 * page))
  run nandwrite -q /dev/mtd5 "$work/a"
  run nandwrite -q /dev/mtd5 "$work/b"
  check "writing over unerased data still exits 0, as on a chip" status_is 0
  /usr/bin/python3 -c '
import sys
a, b = (open(name, "rb").read() for name in sys.argv[1:3])
open(sys.argv[3], "wb").write(bytes(x & y for x, y in zip(a, b)))' \
    "$work/a" "$work/b" "$work/and"
  check "unerased data reads back as old AND new" flash_is "$work/and" 0
  check "so the second image did not land intact" test "$(md5 "$work/and")" != "$(md5 "$work/b")"
}

test_refused_input() {
  local size status text image
  mkdir -p "$work/a directory"
  while IFS='|' read -r size status text; do
    fresh
    image=$work/input
    case $size in
      missing) image=$work/no-such-file ;;
      directory) image="$work/a directory" ;;
      *) random_file "$image" "$((size))" ;;
    esac
    run nandwrite -s 0 /dev/mtd5 "$image"
    check "nandwrite refuses $size-byte input with status $status" status_is "$status"
    check "nandwrite on $size input says: $text" stderr_has "$text"
    check "nandwrite on $size input programs nothing" erased_at 0 $((4 * block))
  done <<EOF
2049|255|Input file is not page-aligned. Use the padding option.
2047|255|Input file is not page-aligned. Use the padding option.
$((chip + page))|255|Input file does not fit into device
missing|255|No such file or directory
directory|255|File I/O error on input
EOF
  fresh
  random_file "$work/image" 2049
  run nandwrite -p /dev/mtd5 "$work/image"
  { cat "$work/image" && ff_bytes 2047; } >"$work/expected"
  check "-p pads the last page with 0xFF" flash_is "$work/expected" 0
}

# --input-size N as mtd-utils 2.1.5 reads it: N bytes of a file, a page at a time, the rest
# of a last partial page from the file under -p; a file that ends early is written as far
# as it goes, then fails.  Each line: N|options|input size|status|what the flash holds
# (that many bytes of the input, then 0xFF)|stderr.
test_input_size() {
  local size options length status written text
  while IFS='|' read -r size options length status written text; do
    fresh
    random_file "$work/image" "$length"
    # shellcheck disable=SC2086 # the options are words
    run nandwrite -q $options --input-size "$size" /dev/mtd5 "$work/image"
    check "--input-size $size $options of $length bytes exits $status" status_is "$status"
    if [[ -n $text ]]; then
      check "--input-size $size $options of $length bytes says: $text" stderr_has "$text"
    fi
    { head -c "$written" "$work/image" && ff_bytes $((4 * page - written)); } >"$work/expected"
    check "--input-size $size $options of $length bytes writes $written bytes" \
      flash_is "$work/expected" 0
  done <<EOF
$((2 * page))||$((4 * page))|0|$((2 * page))|
$((2 * page + 1))||$((4 * page))|255|0|Input file is not page-aligned. Use the padding option.
$((2 * page + 1))|-p|$((4 * page))|0|$((3 * page))|
$((3 * page))||$((2 * page))|255|$((2 * page))|Data was only partially written due to error
$((3 * page))||$((2 * page + 5))|255|$((2 * page))|Unexpected EOF. Expecting at least $((page - 5)) more bytes.
$((4 * page))|-p|$((2 * page + 5))|255|$((2 * page + 5))|Data was only partially written due to error
EOF
  fresh
  random_file "$work/image" $((3 * page))
  run bash -c 'nandwrite -q --input-size "$1" /dev/mtd5 - <"$2"' _ "$page" "$work/image"
  check "--input-size on standard input reads it to its end" flash_is "$work/image" 0
}

test_bad_blocks() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  printf '1\n3 # factory bad\n' >"$MTD_SIM_DIR/badblocks"
  # -N writes without skipping, so bad block 1 holds data an erase must keep.
  head -c "$block" /dev/zero >"$work/zeros"
  run nandwrite -q -N -s "$block" /dev/mtd5 "$work/zeros"
  run flash_erase /dev/mtd5 0 1784
  check "erase with bad blocks succeeds" status_is 0
  check "erase reports skipping bad block 1" stdout_has "flash_erase: Skipping bad block at 00002000"
  check "erase reports skipping bad block 3" stdout_has "flash_erase: Skipping bad block at 00006000"
  check "erase leaves bad block 1 alone" flash_is "$work/zeros" "$block"

  random_file "$work/image" $((4 * block))
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "write around bad blocks succeeds" status_is 0
  check "write reports the bad block" stderr_has "Bad block at 2000, 1 block(s) from 2000 will be skipped"
  run nanddump -q --bb=skipbad -l $((4 * block)) -f "$work/back" /dev/mtd5
  check "skipbad read back has the image's md5" test "$(md5 "$work/back")" = "$(md5 "$work/image")"
  {
    slice "$work/image" 0 "$block"
    ff_bytes "$block"
    slice "$work/image" "$block" "$block"
    ff_bytes "$block"
    slice "$work/image" $((2 * block)) $((2 * block))
  } >"$work/expected"
  run nanddump -q --bb=padbad -l $((6 * block)) -f "$work/back" /dev/mtd5
  check "padbad shows the image in blocks 0 2 4 5 and 0xFF for bad ones" \
    cmp -s "$work/back" "$work/expected"
  check "dumpbad shows bad block 1 untouched by the write" flash_is "$work/zeros" "$block"
  run nanddump -q -o -l "$page" -s "$block" --bb=dumpbad -f "$work/back" /dev/mtd5
  check "-o appends the spare area, bad-block marker 0x00 first" \
    test "$(slice "$work/back" "$page" 1 | od -An -tx1 | tr -d ' ')" = 00
}

test_running_out_of_good_blocks() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  echo 'blocks=4' >"$MTD_SIM_DIR/geometry"
  echo '2 3' >"$MTD_SIM_DIR/badblocks"
  random_file "$work/image" $((3 * block))
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "write with too few good blocks fails with 255" status_is 255
  check "and says the data was only partially written" \
    stderr_has "Data was only partially written due to error"
  slice "$work/image" 0 $((2 * block)) >"$work/expected"
  check "the good blocks hold the start of the image" flash_is "$work/expected" 0
}

test_small_chip_erase_fails_after_erasing_all() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  echo 'blocks=16' >"$MTD_SIM_DIR/geometry"
  random_file "$work/image" $((16 * block))
  run nandwrite -q -s 0 /dev/mtd5 "$work/image"
  check "a 16-block chip takes a 16-block image" status_is 0
  run flash_erase /dev/mtd5 0 1784
  check "erasing 1784 blocks of 16 fails with 255" status_is 255
  check "as the real tool does, at the first block past the end" \
    stderr_has "bad eraseblock number 16, mtd5 has 16 eraseblocks"
  check "after erasing every block there is" erased_at 0 $((16 * block))
  check "the flash file has the geometry's size" \
    test "$(stat -c %s "$MTD_SIM_DIR/flash.bin")" -eq $((16 * block))
}

test_missing_node() {
  local command device
  fresh
  random_file "$work/image" "$block"
  run nandwrite -q /dev/mtd5 "$work/image"
  for device in /dev/mtd4 /dev/mtd0 mtd5; do
    for command in "flash_erase $device 0 1784" "nandwrite -s 0 $device $work/image" \
      "nanddump -f $work/back $device" "mtdinfo $device -M"; do
      # shellcheck disable=SC2086 # the table entries are plain words
      run $command
      check "$command fails: only /dev/mtd5 exists" test "$rc" -ne 0
      check "$command says there is no such file" stderr_has "No such file or directory"
    done
  done
  touch "$MTD_SIM_DIR/no-device"
  for command in "flash_erase /dev/mtd5 0 1784" "nandwrite -s 0 /dev/mtd5 $work/image" \
    "nanddump -f $work/back /dev/mtd5" "mtdinfo /dev/mtd5 -M"; do
    # shellcheck disable=SC2086
    run $command
    check "$command fails without the node" test "$rc" -ne 0
    check "$command without the node says no such file" stderr_has "/dev/mtd5"
  done
  rm "$MTD_SIM_DIR/no-device"
  check "the tools failed without touching the flash" flash_is "$work/image" 0
}

test_rejected_arguments() {
  local status command
  fresh
  random_file "$work/image" "$block"
  run nandwrite -q /dev/mtd5 "$work/image"
  # Statuses as mtd-utils 2.1 gives them for these command lines.
  while read -r status command; do
    # shellcheck disable=SC2086 # the table entries are plain words
    run $command
    check "'$command' exits $status" status_is "$status"
  done <<EOF
255 flash_erase /dev/mtd5 0
255 flash_erase /dev/mtd5 0 1784 9
255 flash_erase /dev/mtd5 zero 1784
255 flash_erase /dev/mtd5 0 12a
255 flash_erase -Z /dev/mtd5 0 1
255 flash_erase
1 nandwrite
1 nandwrite -s x /dev/mtd5 $work/image
1 nandwrite -Z /dev/mtd5 $work/image
1 nandwrite /dev/mtd5 $work/image extra
255 nandwrite -s -2048 /dev/mtd5 $work/image
255 nandwrite -s 100 /dev/mtd5 $work/image
1 nandwrite --input-skip=2048 /dev/mtd5 $work/image
1 nanddump
1 nanddump /dev/mtd5 extra
1 nanddump --bb=foo /dev/mtd5
1 nanddump -l x /dev/mtd5
1 nanddump -Z /dev/mtd5
1 nanddump -s 100 -f $work/back /dev/mtd5
255 mtdinfo -M
255 mtdinfo /dev/mtd5 /dev/mtd5
255 mtdinfo -Z /dev/mtd5
EOF
  check "rejected command lines left the flash alone" flash_is "$work/image" 0
  run nanddump -q -a -n --noecc --forcebinary --bb=padbad --bb=skipbad -f "$work/back" \
    -l "$page" -s 0 /dev/mtd5
  check "nanddump accepts its usual options" status_is 0
  run nanddump -l "$page" -f /dev/null /dev/mtd5
  check "nanddump without -q reports its geometry" \
    stderr_has "Block size 8192, page size 2048, OOB size 64"
}

# A lost reader of the output ends a tool, as SIGPIPE ends a C program, unless its caller
# ignores SIGPIPE: then the tool goes on and does its job.
test_lost_reader() {
  local status
  fresh
  status=$( (timeout "$limit" flash_erase /dev/mtd5 0 0 | head -c 1 >/dev/null
    echo "${PIPESTATUS[0]}") 2>/dev/null)
  check "a lost reader ends flash_erase with SIGPIPE" test "$status" = 141
  random_file "$work/image" "$block"
  nandwrite -q -s 0 /dev/mtd5 "$work/image"
  status=$( (trap '' PIPE
    timeout "$limit" flash_erase /dev/mtd5 0 0 | head -c 1 >/dev/null
    echo "${PIPESTATUS[0]}") 2>/dev/null)
  check "with SIGPIPE ignored flash_erase ends with 0" test "$status" = 0
  check "and has erased all it was asked to" erased_at 0 "$block"
}

# The updater's read-back: exactly LENGTH bytes of the good blocks, on stdout.
test_dump_omitoob_on_stdout() {
  local length=$((3 * block + page))
  fresh
  mkdir -p "$MTD_SIM_DIR"
  echo 1 >"$MTD_SIM_DIR/badblocks"
  random_file "$work/image" "$length"
  run nandwrite -q -s 0 /dev/mtd5 "$work/image"
  timeout "$limit" nanddump -q --bb=skipbad --omitoob -s 0 -l "$length" /dev/mtd5 \
    >"$work/back" 2>"$err"
  check "--omitoob with -s, -l and skipbad prints exactly LENGTH bytes" \
    test "$(stat -c %s "$work/back")" -eq "$length"
  check "and they are the image, bad block 1 left out" cmp -s "$work/back" "$work/image"
  check "the updater's md5 pipeline over it gives the image's md5" \
    test "$(timeout "$limit" nanddump -q --bb=skipbad --omitoob -s 0 -l "$length" /dev/mtd5 |
      md5sum | cut -d' ' -f1)" = "$(md5 "$work/image")"
  run nanddump -q -o --omitoob -l "$page" -f "$work/back" /dev/mtd5
  check "-o with --omitoob is refused with 255" status_is 255
}

# --- flash faults -------------------------------------------------------

# sysfs NAME: the device's sysfs attribute NAME of mtd5.
sysfs() { cat "$MTD_SIM_DIR/root/sys/class/mtd/mtd5/$1"; }

# Each line: failing page|the eraseblock it is in|how nandwrite names that
# block's range (printf's %#08llx, which writes 0 without 0x).
test_program_failure_marks_block_bad() {
  local fail_page failed_block range
  while IFS='|' read -r fail_page failed_block range; do
    fresh
    mkdir -p "$MTD_SIM_DIR"
    echo "$fail_page # fails every program" >"$MTD_SIM_DIR/program-fail"
    random_file "$work/image" $((4 * block))
    run nandwrite -m -s 0 /dev/mtd5 "$work/image"
    check "page $fail_page: nandwrite -m works around the failed page and exits 0" status_is 0
    check "page $fail_page: marking it updates the description at once" \
      test "$(sysfs bad_blocks)" = 1
    check "page $fail_page: it says which block it erases" \
      stderr_has "Erasing failed write from $range"
    check "page $fail_page: it says it marks block $failed_block bad" \
      stderr_has "Marking block at $(printf %08x $((failed_block * block))) bad"
    check "page $fail_page: the failed block is left erased" \
      erased_at $((failed_block * block)) "$block"
    run nanddump -q --bb=skipbad -l $((4 * block)) -f "$work/back" /dev/mtd5
    check "page $fail_page: skipbad reads the whole image back" cmp -s "$work/back" "$work/image"
    run flash_erase /dev/mtd5 0 1784
    check "page $fail_page: erase then skips the marked block" \
      stdout_has "Skipping bad block at $(printf %08x $((failed_block * block)))"
    run nandwrite -m -s 0 /dev/mtd5 "$work/image"
    check "page $fail_page: the next write skips it and has nothing to erase" \
      stderr_lacks "Erasing failed write"
    run nanddump -q -l $((4 * block)) -f "$work/back" /dev/mtd5
    check "page $fail_page: and reads back whole too" cmp -s "$work/back" "$work/image"
  done <<EOF
5|1|0x002000 to 0x003fff
0|0|00000000 to 0x001fff
EOF
}

test_program_failure_without_markbad_leaves_gap() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  echo 5 >"$MTD_SIM_DIR/program-fail"
  random_file "$work/image" $((4 * block))
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "without -m nandwrite still exits 0 after a failed page" status_is 0
  check "it erases the failed block" stderr_has "Erasing failed write from 0x002000 to 0x003fff"
  check "but marks nothing" stderr_lacks "Marking block"
  check "and the description counts no bad block" test "$(sysfs bad_blocks)" = 0
  {
    slice "$work/image" 0 "$block"
    ff_bytes "$block"
    slice "$work/image" "$block" $((2 * block))
  } >"$work/expected"
  run nanddump -q --bb=skipbad -l $((4 * block)) -f "$work/back" /dev/mtd5
  check "skipbad reads the erased block as a gap in the image" cmp -s "$work/back" "$work/expected"
  check "so the read-back md5 is not the image's" test "$(md5 "$work/back")" != "$(md5 "$work/image")"
  run flash_erase -q /dev/mtd5 0 1784
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "the next write fails on the same page again" \
    stderr_has "Erasing failed write from 0x002000 to 0x003fff"
}

test_program_failure_out_of_good_blocks() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  echo 'blocks=4' >"$MTD_SIM_DIR/geometry"
  echo 13 >"$MTD_SIM_DIR/program-fail" # block 3, the last
  random_file "$work/image" $((4 * block))
  run nandwrite -m -s 0 /dev/mtd5 "$work/image"
  check "a failed page with no good block left fails with 255" status_is 255
  check "and says the data was only partially written" \
    stderr_has "Data was only partially written due to error"
  check "the last block is marked bad all the same" test "$(sysfs bad_blocks)" = 1
}

test_erase_failure_keeps_old_data() {
  fresh
  random_file "$work/old" $((4 * block))
  random_file "$work/image" $((4 * block))
  run nandwrite -q -s 0 /dev/mtd5 "$work/old"
  echo 1 >"$MTD_SIM_DIR/erase-fail"
  run flash_erase /dev/mtd5 0 1784
  check "an erase failure still lets flash_erase exit 0" status_is 0
  check "it reports the failure as mtd-utils does" \
    stderr_has "flash_erase: error!: /dev/mtd5: MTD Erase failure"
  check "with the driver's errno" stderr_has "error 5 (Input/output error)"
  slice "$work/old" "$block" "$block" >"$work/expected"
  check "the failed block keeps its old data" flash_is "$work/expected" "$block"
  check "the blocks before it are erased" erased_at 0 "$block"
  check "the blocks after it are erased" erased_at $((2 * block)) $((chip - 2 * block))
  run nandwrite -q -s 0 /dev/mtd5 "$work/image"
  check "writing over the unerased block exits 0" status_is 0
  run nanddump -q --bb=skipbad -l $((4 * block)) -f "$work/back" /dev/mtd5
  check "and the read-back md5 shows the corruption" \
    test "$(md5 "$work/back")" != "$(md5 "$work/image")"
}

# Each line: attribute|value on a fresh default chip, as the kernel writes it.
test_sysfs_description() {
  local name value
  fresh
  run mtd_dumpxenv2.bash
  while IFS='|' read -r name value; do
    check "the first tool of a run describes $name as $value" test "$(sysfs "$name")" = "$value"
  done <<EOF
size|$chip
erasesize|$block
writesize|$page
oobsize|64
bad_blocks|0
type|nand
name|NAND simulator partition 5
EOF
  check "the description's values end in a newline, as sysfs does" \
    test "$(tail -c 1 "$MTD_SIM_DIR/root/sys/class/mtd/mtd5/size" | od -An -tx1 | tr -d ' ')" = 0a
  check "the device has a /run" test -d "$MTD_SIM_DIR/root/run"
  echo '1 3' >"$MTD_SIM_DIR/badblocks"
  run nanddump -q -l "$page" -f /dev/null /dev/mtd5
  check "bad_blocks follows the badblocks file" test "$(sysfs bad_blocks)" = 2
  printf '%s\n' page_size=4096 block_size=16384 blocks=16 >"$MTD_SIM_DIR/geometry"
  rm "$MTD_SIM_DIR/flash.bin"
  run flash_erase -q /dev/mtd5 0 0
  check "a new geometry is described: size" test "$(sysfs size)" = $((16 * 16384))
  check "a new geometry is described: erasesize" test "$(sysfs erasesize)" = 16384
  check "a new geometry is described: writesize" test "$(sysfs writesize)" = 4096
  touch "$MTD_SIM_DIR/no-device"
  run flash_erase /dev/mtd5 0 1784
  check "without the node there is no description" \
    test ! -e "$MTD_SIM_DIR/root/sys/class/mtd/mtd5"
  check "but /run stays" test -d "$MTD_SIM_DIR/root/run"
  rm "$MTD_SIM_DIR/no-device"
  run mtd_dumpxenv2.bash
  check "with the node back the description is back" test "$(sysfs bad_blocks)" = 2
  touch "$MTD_SIM_DIR/no-bad-blocks-attribute"
  run mtd_dumpxenv2.bash
  check "no-bad-blocks-attribute takes bad_blocks out of the description" \
    test ! -e "$MTD_SIM_DIR/root/sys/class/mtd/mtd5/bad_blocks"
  check "and leaves the rest" test "$(sysfs erasesize)" = 16384
  rm "$MTD_SIM_DIR/no-bad-blocks-attribute"
  run mtd_dumpxenv2.bash
  check "without the knob bad_blocks is back" test "$(sysfs bad_blocks)" = 2
}

# --- mtdinfo --------------------------------------------------------------

# The samples are what mtd-utils 2.1.5's "mtdinfo /dev/mtd5 -M 2>&1" printed in
# the NAND lane, on nandsim's 2043-block partition of 16 KiB eraseblocks.
samples=$here/../device/testdata

lane_chip() {
  fresh
  mkdir -p "$MTD_SIM_DIR"
  printf '%s\n' page_size=512 block_size=16384 "blocks=$1" oob_size=16 >"$MTD_SIM_DIR/geometry"
}

# Each line: sample|bad blocks of mtd5.
test_mtdinfo_prints_what_the_real_one_prints() {
  local name bad
  lane_chip 2043
  while IFS='|' read -r name bad; do
    echo "$bad" >"$MTD_SIM_DIR/badblocks"
    run bash -c 'mtdinfo /dev/mtd5 -M 2>&1'
    check "mtdinfo -M with bad blocks '$bad' prints the sample $name" \
      cmp -s "$out" "$samples/mtdinfo-$name.txt"
    check "and exits 0" status_is 0
  done <<EOF
none|
start|0
end|1783
inside|10 500 994
boundary|1783 1784
past|2000
last|2042
EOF
  lane_chip 100
  run bash -c 'mtdinfo /dev/mtd5 -M 2>&1'
  check "mtdinfo -M on a 100-block partition prints the sample" \
    cmp -s "$out" "$samples/mtdinfo-small.txt"
  touch "$MTD_SIM_DIR/no-device"
  run bash -c 'mtdinfo /dev/mtd5 -M 2>&1'
  check "mtdinfo without the node prints libmtd's and its own messages" \
    cmp -s "$out" "$samples/mtdinfo-no-mtd5.txt"
  check "and exits 255" status_is 255
  rm "$MTD_SIM_DIR/no-device"
  run mtdinfo /dev/mtd5
  check "without -M the header comes alone" \
    test "$(tail -n 2 "$out")" = "Device is writable:             true"
  check "with its closing empty line" test "$(tail -c 2 "$out" | od -An -tx1 | tr -d ' ')" = 0a0a
}

test_mtdinfo_query_failing_part_way() {
  lane_chip 2043
  echo "1000 1500" >"$MTD_SIM_DIR/badblocks"
  echo 1200 >"$MTD_SIM_DIR/badblock-query-fail"
  run mtdinfo /dev/mtd5 -M
  check "a failing bad-block query still exits 0" status_is 0
  check "the map still runs to the last block" stdout_has " 2042: 01fe8000"
  check "blocks before the failure are marked" test "$(grep -c BAD "$out")" = 1
  check "libmtd names the block the query failed at" \
    stderr_has "libmtd: error!: MEMGETBADBLOCK ioctl failed for eraseblock 1200 (mtd5)"
  check "mtdinfo says it after the map" stderr_has "mtdinfo: error!: could not read bad block info"
}

# --- injected faults ----------------------------------------------------

# Each line: tool|valid command line. The tool must exit with the injected
# status, log the call and have no effect (checked by no_effect_of_TOOL).
test_injected_failure() {
  local tool command
  while IFS='|' read -r tool command; do
    fresh
    seed_state
    mkdir -p "$MTD_SIM_DIR/fail"
    echo 7 >"$MTD_SIM_DIR/fail/$tool"
    : >"$MTD_SIM_DIR/commands.log"
    run bash -c "$command"
    check "fail/$tool makes $tool exit 7" status_is 7
    check "the failing $tool still logs its call" grep -q "^$tool" "$MTD_SIM_DIR/commands.log"
    check "the failing $tool does nothing else" "no_effect_of_$tool"
  done <<EOF
flash_erase|flash_erase /dev/mtd5 0 1784
nandwrite|nandwrite -s 0 /dev/mtd5 $work/other
nanddump|nanddump -f $work/dumped /dev/mtd5
mtd_dumpxenv2.bash|mtd_dumpxenv2.bash
mtd_setxenv2str.bash|mtd_setxenv2str.bash checksum other
mtd_unsetxenv2.bash|mtd_unsetxenv2.bash checksum
mtdinfo|mtdinfo /dev/mtd5 -M
EOF
}

seed_state() {
  random_file "$work/image" "$block"
  random_file "$work/other" "$block"
  rm -f "$work/dumped"
  timeout "$limit" nandwrite -q /dev/mtd5 "$work/image"
  timeout "$limit" mtd_setxenv2str.bash checksum seeded 2>/dev/null
}

env_value() { timeout "$limit" mtd_dumpxenv2.bash 2>/dev/null | sed -n "s/^$1 //p"; }
no_effect_of_flash_erase() { flash_is "$work/image" 0; }
no_effect_of_nandwrite() { flash_is "$work/image" 0; }
no_effect_of_nanddump() { [[ ! -e $work/dumped ]]; }
no_effect_of_mtdinfo() { [[ ! -s $out ]]; }
no_effect_of_mtd_dumpxenv2.bash() { [[ ! -s $out ]]; }
no_effect_of_mtd_setxenv2str.bash() { [[ $(env_value checksum) == seeded ]]; }
no_effect_of_mtd_unsetxenv2.bash() { [[ $(env_value checksum) == seeded ]]; }

# power_cut_case MODE: arms a cut after 5000 bytes (mid-page) and returns
# with the flash erased and $work/image ready.
arm_power_cut() {
  fresh
  random_file "$work/image" $((4 * block))
  run flash_erase -q /dev/mtd5 0 1784
  echo "5000 $1" >"$MTD_SIM_DIR/powercut"
}

check_cut_after_5000() {
  slice "$work/image" 0 5000 >"$work/expected"
  check "$1: the first 5000 bytes are programmed" flash_is "$work/expected" 0
  ff_bytes $((chip - 5000)) >>"$work/expected"
  check "$1: the rest is still 0xFF" flash_is "$work/expected" 0
  check "$1: the cut is one-shot" test ! -e "$MTD_SIM_DIR/powercut"
}

test_power_cut_self() {
  arm_power_cut self
  run bash -c 'nandwrite -s 0 /dev/mtd5 "$1"; echo "$?" >"$2"' _ "$work/image" "$work/after"
  check "self: the caller survives" test -e "$work/after"
  check "self: nandwrite died of SIGKILL" test "$(cat "$work/after" 2>/dev/null)" = 137
  check_cut_after_5000 self
  run nandwrite -q -s 0 /dev/mtd5 "$work/image"
  check "self: after the cut a write completes again" status_is 0
}

# A stand-in for the updater under setsid: a sibling process and a marker
# that is only written if the group survives nandwrite.
test_power_cut_group() {
  local sibling
  arm_power_cut group
  run setsid bash -c 'sleep 300 & echo "$!" >"$2"; nandwrite -s 0 /dev/mtd5 "$1"; touch "$3"' \
    _ "$work/image" "$work/sibling" "$work/survived"
  check "group: the caller dies with SIGKILL" status_is 137
  check "group: the caller never ran past nandwrite" test ! -e "$work/survived"
  sibling=$(cat "$work/sibling")
  check "group: the rest of the process group is killed" gone "$sibling"
  check_cut_after_5000 group
}

# gone PID: the process ends (or is a zombie) within a bounded wait.
gone() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    if [[ ! -e /proc/$1 ]] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  kill "$1" 2>/dev/null || true
  return 1
}

test_power_cut_group_needs_setsid() {
  arm_power_cut group
  # timeout gives nandwrite a process group of its own but no session: a
  # mistake here could only kill that group, never this script.
  run nandwrite -s 0 /dev/mtd5 "$work/image"
  check "group mode outside setsid is refused" status_is 1
  check "and says setsid is needed" stderr_has setsid
  check "and programs nothing" erased_at 0 $((4 * block))
  check "and leaves the cut armed" test -e "$MTD_SIM_DIR/powercut"
}

# --- environment scripts ------------------------------------------------

test_env_round_trip() {
  local sum
  fresh
  run mtd_dumpxenv2.bash
  check "dump on a fresh store succeeds" status_is 0
  check "and prints no record: the default environment has none" test ! -s "$out"
  sum=$(md5 "$here/selftest.sh")
  run mtd_setxenv2str.bash checksum "$sum"
  check "set succeeds" status_is 0
  check "the updater's pipeline finds the value as the last word" \
    test "$(timeout "$limit" mtd_dumpxenv2.bash 2>/dev/null | grep checksum | awk '{print $NF}')" = "$sum"
  run mtd_unsetxenv2.bash checksum
  check "unset succeeds" status_is 0
  check "unset removes the variable" test -z "$(env_value checksum)"
  run mtd_unsetxenv2.bash checksum
  check "unsetting an absent variable succeeds" status_is 0
  run fw_printenv -c "$MTD_SIM_DIR/fw_env.config"
  check "the store is a U-Boot environment fw_printenv reads with the sim's config" \
    stdout_has "bootdelay=3"
}

test_env_values_stored_verbatim() {
  local value
  fresh
  while IFS= read -r value; do
    run mtd_setxenv2str.bash checksum "$value"
    check "set '$value' succeeds" status_is 0
    check "'$value' is stored verbatim" \
      test "$(timeout "$limit" fw_printenv -c "$MTD_SIM_DIR/fw_env.config" -n checksum 2>/dev/null)" = "$value"
    if [[ $value == *' '* ]]; then
      # The updater would split it: the device's dump refuses it.
      check "'$value' is not dumped" test -z "$(env_value checksum)"
    else
      check "'$value' is dumped verbatim" test "$(env_value checksum)" = "$value"
    fi
  done <<'EOF'
dir with $ & ; quotes'x/0123456789abcdef0123456789abcdef
"double" and \back\slash
-f
a=b=c
`id` $(id) ${HOME} *
EOF
}

test_env_usage() {
  local status args
  fresh
  while read -r status args; do
    eval "run $args"
    check "'$args' exits $status" status_is "$status"
    check "'$args' prints usage" stderr_has usage
  done <<'EOF'
2 mtd_dumpxenv2.bash checksum extra
2 mtd_dumpxenv2.bash 'a b'
2 mtd_setxenv2str.bash
2 mtd_setxenv2str.bash checksum
2 mtd_setxenv2str.bash checksum a b
2 mtd_setxenv2str.bash '' value
2 mtd_unsetxenv2.bash
2 mtd_unsetxenv2.bash a b
2 mtd_unsetxenv2.bash ''
EOF
}

test_env_fw_setenv_failure() {
  fresh
  run mtd_setxenv2str.bash 'a=b' value
  check "a name fw_setenv refuses makes set fail" test "$rc" -ne 0
  rm "$MTD_SIM_DIR/env.1"
  run mtd_setxenv2str.bash checksum value
  check "a broken store makes set fail" test "$rc" -ne 0
  run mtd_unsetxenv2.bash checksum
  check "a broken store makes unset fail" test "$rc" -ne 0
  run mtd_dumpxenv2.bash
  check "a broken store makes dump fail" test "$rc" -ne 0
}

set_env() { timeout "$limit" mtd_setxenv2str.bash "$@" 2>/dev/null; }

# copy_holding VALUE: the store file whose environment has checksum=VALUE.
copy_holding() { grep -l --text "checksum=$1" "$MTD_SIM_DIR"/env.[01]; }
corrupt() { printf 'XXXX' | dd of="$1" bs=1 seek=8 conv=notrunc status=none; }

test_env_redundancy() {
  local copy
  for copy in env.0 env.1; do
    fresh
    # Two different writes, so that each copy holds the value.
    set_env checksum same
    set_env bootdelay 4
    corrupt "$MTD_SIM_DIR/$copy"
    check "with $copy corrupt the value is still read" test "$(env_value checksum)" = same
  done
  fresh
  set_env checksum old
  set_env checksum new
  cp "$MTD_SIM_DIR"/env.[01] "$work/"
  corrupt "$(copy_holding new)"
  check "a corrupt newest copy falls back to the previous value" \
    test "$(env_value checksum)" = old
  cp "$work"/env.[01] "$MTD_SIM_DIR/"
  corrupt "$(copy_holding old)"
  check "a corrupt older copy leaves the newest value" test "$(env_value checksum)" = new
  corrupt "$(copy_holding new)"
  check "with both copies corrupt the default environment is read" \
    test "$(timeout "$limit" fw_printenv -c "$MTD_SIM_DIR/fw_env.config" \
      -f "$MTD_SIM_DIR/u-boot-initial-env" -n bootdelay 2>/dev/null)" = 3
  run mtd_dumpxenv2.bash
  check "and the dump finds no checksum there" test "$rc" = 0 -a ! -s "$out"
}

# The updater's command lines through /bin/sh, as it quotes them, and the log
# they leave: name plus printf ' %q' of each argument.
test_command_log() {
  local dir image quoted expected
  fresh
  dir="$work/dir with \$ & ; quotes'x"
  mkdir -p "$dir"
  image=$dir/0123456789abcdef0123456789abcdef
  random_file "$image" "$block"
  quoted="'${image//\'/\'\\\'\'}'"
  mkdir -p "$MTD_SIM_DIR/fail"
  echo 3 >"$MTD_SIM_DIR/fail/nanddump"
  timeout "$limit" sh -c "mtd_dumpxenv2.bash | grep checksum; flash_erase /dev/mtd5 0 1784 >/dev/null
    nandwrite -s 0 /dev/mtd5 $quoted >/dev/null; mtd_setxenv2str.bash checksum $quoted
    mtd_unsetxenv2.bash checksum; nanddump -l 4 /dev/mtd5; mtd_setxenv2str.bash x" \
    >/dev/null 2>&1 || true
  expected=$(
    echo mtd_dumpxenv2.bash
    echo flash_erase /dev/mtd5 0 1784
    printf 'nandwrite -s 0 /dev/mtd5 %q\n' "$image"
    printf 'mtd_setxenv2str.bash checksum %q\n' "$image"
    echo mtd_unsetxenv2.bash checksum
    echo nanddump -l 4 /dev/mtd5
    echo mtd_setxenv2str.bash x
  )
  check "commands.log holds one exact line per call, failed ones too" \
    test "$(cat "$MTD_SIM_DIR/commands.log")" = "$expected"
  rm "$MTD_SIM_DIR/fail/nanddump"
  check "nandwrite took the quoted path" flash_is "$image" 0
}

# The env commands run the device's own scripts (ubootenv/, or the folder
# MTD_SIM_ENV_SCRIPTS names) after the sim's part, with the state folder's
# store in place of /etc/fw_env.config; a script that names no store must not
# reach the host's.
test_env_runs_device_scripts() {
  local scripts=$work/device-scripts
  fresh
  mkdir -p "$scripts"
  printf '%s\n' '#!/bin/bash' 'echo "device script $*"' \
    'fw_printenv -c /etc/fw_env.config -f /etc/u-boot-initial-env -n bootdelay' \
    'fw_setenv -c /etc/fw_env.config -- checksum "$1"' \
    'fw_printenv -n checksum || echo "no store: $?"' >"$scripts/mtd_setxenv2str.bash"
  chmod 755 "$scripts/mtd_setxenv2str.bash"
  run env MTD_SIM_ENV_SCRIPTS="$scripts" mtd_setxenv2str.bash checksum 'a b'
  check "the script of MTD_SIM_ENV_SCRIPTS runs on the state folder's store and defaults" \
    test "$(cat "$out")" = "$(printf '%s\n' 'device script checksum a b' 3 'no store: 1')"
  check "a call without -c /etc/fw_env.config is refused" stderr_has "expected -c /etc/fw_env.config"
  check "the call is logged once" test "$(cat "$MTD_SIM_DIR/commands.log")" = "mtd_setxenv2str.bash checksum a\ b"
  check "what it set is in the state folder's store" test "$(env_value checksum)" = checksum
  run env MTD_SIM_ENV_SCRIPTS="$scripts" mtd_dumpxenv2.bash
  check "a folder without the script fails" status_is 1
  check "naming the missing script" stderr_has "no device script $scripts/mtd_dumpxenv2.bash"
}

main() {
  local test
  for test in $(declare -F | awk '$3 ~ /^test_/ {print $3}'); do
    "$test"
  done
  if ((skipped)); then
    printf '%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
  else
    printf '%d passed, %d failed\n' "$passed" "$failed"
  fi
  ((failed == 0))
}

main "$@"
