#!/bin/bash
# Test of the environment scripts as a device runs them: on the store that /etc/fw_env.config
# names, with libubootenv's fw_printenv/fw_setenv, starting from a store U-Boot has never
# written.  Every case runs twice: with the scripts' own #!/bin/sh, and under busybox's shell
# with nothing but busybox's applets and those two tools on PATH, as on a device without bash.
# /etc is overlaid in a private mount namespace, so the host's stays untouched; where that is
# not allowed (not root) the test is skipped with status 77, and so is it, after the first
# round, where no busybox is installed.
# Prints "N passed, N failed" and exits non-zero on any failure.

# Inner `bash -c` scripts get their values as "$1"..., expanded by that shell.
# shellcheck disable=SC2016
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
limit=20 # seconds for any one command; nothing here should come close

if [[ ${1-} != --in-namespace ]]; then
  work=$(mktemp -d)
  trap 'rm -rf -- "$work"' EXIT
  mkdir "$work/upper" "$work/overlay-work"
  if ! timeout "$limit" unshare -m bash -c \
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc' \
    _ "$work/upper" "$work/overlay-work" 2>/dev/null; then
    echo "SKIP: needs root for a private /etc (unshare -m, overlay)" >&2
    exit 77
  fi
  status=0
  timeout 300 unshare -m bash "$here/${BASH_SOURCE[0]##*/}" --in-namespace "$work" || status=$?
  exit "$status"
fi

work=$2
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
rm -f /etc/fw_env.config /etc/u-boot-initial-env
out=$work/stdout
err=$work/stderr
passed=0 failed=0 rc=0
shell= # which shell runs the scripts in this round, for the failure lines

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL (%s): %s\n' "$shell" "$what" >&2
    sed 's/^/    stderr: /' "$err" | head -5 >&2
  fi
}

# run COMMAND...: bounded; stdout, stderr and status land in $out, $err, $rc.
run() {
  rc=0
  timeout "$limit" "$@" >"$out" 2>"$err" || rc=$?
}

# A store U-Boot has never written: two erased 16 KiB copies, as on a new device.
new_store() {
  local copy
  for copy in env.0 env.1; do
    head -c 16384 /dev/zero | tr '\0' '\377' >"$work/$copy"
  done
  printf '%s 0x0 0x4000\n' "$work/env.0" "$work/env.1" >/etc/fw_env.config
}

# libubootenv reads a valid copy: without a default environment it fails on any other store.
store_is_valid() { timeout "$limit" fw_printenv -c /etc/fw_env.config -f "$work/absent" >/dev/null 2>&1; }
recorded() { timeout "$limit" fw_printenv -c /etc/fw_env.config -f "$work/absent" -n checksum 2>/dev/null; }
# Byte for byte, trailing line breaks included.
stored_is() { test "$(recorded && echo .)" = "$1"$'\n.'; }
# What mtd-update takes from the dump: the last word of the last line holding "checksum".
updater_sees() { timeout "$limit" sh -c 'mtd_dumpxenv2.bash 2>/dev/null | grep checksum' | awk 'END { print $NF }'; }
set_var() { timeout "$limit" mtd_setxenv2str.bash "$@" 2>/dev/null; }

test_first_boot_without_defaults() {
  new_store
  check "a new store is not valid yet" eval '! store_is_valid'
  run mtd_dumpxenv2.bash
  check "dump on a never-written store exits 0" test "$rc" = 0
  check "and prints nothing, no checksum line" test ! -s "$out"
  check "dump leaves the store as it was" eval '! store_is_valid'
  run mtd_unsetxenv2.bash checksum
  check "unset on a never-written store exits 0" test "$rc" = 0
  check "and leaves a valid store" store_is_valid
  new_store
  run mtd_setxenv2str.bash checksum 0123456789abcdef0123456789abcdef
  check "set on a never-written store exits 0" test "$rc" = 0
  check "and leaves a valid store" store_is_valid
  check "holding the value" test "$(recorded)" = 0123456789abcdef0123456789abcdef
  check "which the updater reads back as the last word" \
    test "$(updater_sees)" = 0123456789abcdef0123456789abcdef
}

test_first_boot_with_defaults() {
  new_store
  printf '%s\n' bootdelay=5 'bootcmd=nand read ${loadaddr} 0 0x800000' >/etc/u-boot-initial-env
  run mtd_dumpxenv2.bash
  check "with /etc/u-boot-initial-env a new store dumps no record" test "$rc:$(cat "$out")" = 0:
  run mtd_setxenv2str.bash checksum abc
  check "set writes the default environment with the value" \
    test "$(timeout "$limit" fw_printenv -c /etc/fw_env.config -f "$work/absent" 2>&1)" = \
    "$(printf '%s\n' 'bootcmd=nand read ${loadaddr} 0 0x800000' bootdelay=5 checksum=abc)"
  rm /etc/u-boot-initial-env
}

# Other variables may mention "checksum" anywhere, on lines of their own too; the dump prints
# the record alone.
test_dump_prints_the_record_alone() {
  new_store
  set_var checksum recorded
  set_var checksum_prev earlier
  set_var upgrade_note 'old checksum bad'
  set_var zscript $'echo x\nchecksum=forged'
  run mtd_dumpxenv2.bash
  check "dump prints the checksum line alone" test "$rc:$(cat "$out")" = "0:checksum recorded"
  check "the updater sees the recorded value" test "$(updater_sees)" = recorded
  run mtd_unsetxenv2.bash checksum
  check "unset exits 0" test "$rc" = 0
  check "after unset no checksum is stored" test -z "$(recorded)"
  run mtd_dumpxenv2.bash
  check "and the dump prints nothing" test "$rc:$(cat "$out")" = 0:
  check "so the updater sees no record, whatever else mentions checksum" test -z "$(updater_sees)"
}

# Named, the dump prints that variable alone, the same way: a device that requires signed
# packages reads the version it last installed so, and must never take a failed read for none.
test_dump_of_a_named_variable() {
  new_store
  run mtd_dumpxenv2.bash firmware_version
  check "a version never recorded dumps nothing" test "$rc:$(cat "$out")" = 0:
  set_var checksum recorded
  set_var firmware_version_prev 9
  set_var firmware_version 7
  run mtd_dumpxenv2.bash firmware_version
  check "dump firmware_version prints it alone" test "$rc:$(cat "$out")" = "0:firmware_version 7"
  set_var firmware_version $'7\nfirmware_version 1'
  run mtd_dumpxenv2.bash firmware_version
  check "a version holding white space fails the dump" test "$rc:$(cat "$out")" = 1:
  local name
  for name in 'a b' '' '-c' 'x=y' $'x\ny'; do
    run mtd_dumpxenv2.bash "$name"
    check "the name $(printf %q "$name") is a usage error" test "$rc:$(cat "$out")" = 2:
  done
  run mtd_dumpxenv2.bash checksum firmware_version
  check "two names are a usage error" test "$rc" = 2
}

# The updater splits at these bytes; a value holding one is no record it wrote, and no part of
# it may be read as one.
test_dump_refuses_values_the_updater_would_split() {
  local value shown
  new_store
  for value in $'x\nchecksum=forged' $'forged\n' $'\nforged' 'x forged' $'x\tforged' \
    $'x\vforged' $'x\fforged' $'x\rforged'; do
    shown=$(printf %q "$value")
    set_var checksum "$value"
    check "$shown is stored" stored_is "$value"
    run mtd_dumpxenv2.bash
    check "dump of $shown fails" test "$rc" = 1
    check "and prints nothing" test ! -s "$out"
    check "saying why" grep -q 'holds white space' "$err"
    check "the updater sees no record for $shown" test -z "$(updater_sees)"
  done
  set_var checksum $'\x1b[2Jx'
  run mtd_dumpxenv2.bash
  check "other control characters are part of the one word" \
    test "$rc:$(cat "$out")" = "0:checksum "$'\x1b[2Jx'
}

# copy_has FILE NAME: the raw copy holds the variable NAME, whether libubootenv reads it or not.
# (grep reads to the end: an early exit would fail the pipeline.)
copy_has() { tail -c +6 "$1" | tr '\0' '\n' | grep -a "^$2=" >/dev/null; }
# Flips a bit of the first variable of a copy, as an ECC error would: its CRC no longer holds.
corrupt() {
  local byte
  byte=$(od -An -tu1 -j 8 -N 1 "$1" | tr -d ' ')
  printf '%b' "\\0$(printf %03o $((byte ^ 1)))" | dd of="$1" bs=1 seek=8 conv=notrunc status=none
}

# One fw_setenv writes one copy: the removal must reach the other too, or losing the newer copy
# brings a removed record back.  Either copy may hold the record when the removal starts.
test_unset_reaches_both_copies() {
  local start copy
  for start in both older-only; do
    new_store
    set_var checksum recorded
    set_var bootdelay 3 # now both copies hold the record
    if [[ $start == older-only ]]; then
      # As one plain removal leaves it: libubootenv then writes nothing for a second one.
      timeout "$limit" fw_setenv -c /etc/fw_env.config -f "$work/absent" checksum
    fi
    run mtd_unsetxenv2.bash checksum
    check "unset with the record in $start exits 0" test "$rc" = 0
    for copy in env.0 env.1; do
      check "after it, $copy holds no checksum (record in $start)" eval '! copy_has "$work/$copy" checksum'
      check "and still holds the other variables" copy_has "$work/$copy" bootdelay
    done
    cp "$work/env.0" "$work/env.0.saved"
    for copy in env.0 env.1; do
      corrupt "$work/$copy"
      check "with $copy lost nothing is recorded (record in $start)" test -z "$(updater_sees)"
      check "and the other copy is read" test "$(timeout "$limit" fw_printenv \
        -c /etc/fw_env.config -f "$work/absent" -n bootdelay 2>/dev/null)" = 3
      cp "$work/env.0.saved" "$work/env.0"
      [[ $copy == env.0 ]] || break
    done
  done
  run mtd_unsetxenv2.bash checksum
  check "a second unset exits 0" test "$rc" = 0
  check "and the marker is left in one copy at most" \
    test "$( (copy_has "$work/env.0" mtd_unsetxenv2_pending && echo 0; copy_has "$work/env.1" mtd_unsetxenv2_pending && echo 1) | wc -l)" -le 1
  check "but is no variable of the environment read" \
    eval '! timeout "$limit" fw_printenv -c /etc/fw_env.config -f "$work/absent" | grep -q mtd_unsetxenv2_pending'
}

test_values_stored_verbatim() {
  local value
  new_store
  while IFS= read -r value; do
    run mtd_setxenv2str.bash checksum "$value"
    check "set '$value' exits 0" test "$rc" = 0
    check "'$value' is stored verbatim" test "$(recorded)" = "$value"
  done <<'EOF_VALUES'
-f
a=b=c
`id` $(id) ${HOME} * ; 'q' "d"
EOF_VALUES
}

test_failures() {
  new_store
  run mtd_setxenv2str.bash 'a=b' value
  check "a name fw_setenv refuses makes set fail" test "$rc" -ne 0
  rm /etc/fw_env.config
  local script
  for script in "mtd_dumpxenv2.bash" "mtd_setxenv2str.bash checksum x" "mtd_unsetxenv2.bash checksum"; do
    # shellcheck disable=SC2086 # plain words
    run $script
    check "$script without /etc/fw_env.config fails" test "$rc" -ne 0
  done
}

# A folder standing in for the device's: busybox's applets, libubootenv's two tools, and each
# script behind a start that runs it with busybox's shell on that folder alone as PATH.
busybox_device() {
  local busybox=$1 dir=$work/busybox-device applet tool script
  mkdir "$dir" "$dir/scripts"
  for applet in $("$busybox" --list); do
    ln -s "$busybox" "$dir/$applet"
  done
  for tool in fw_printenv fw_setenv; do
    ln -sf "$(command -v "$tool")" "$dir/$tool"
  done
  for script in mtd_dumpxenv2.bash mtd_setxenv2str.bash mtd_unsetxenv2.bash; do
    printf '#!%s sh\nPATH=%q exec %q sh %q "$@"\n' \
      "$busybox" "$dir" "$busybox" "$here/$script" >"$dir/scripts/$script"
    chmod +x "$dir/scripts/$script"
  done
  printf '%s\n' "$dir/scripts"
}

# Round ROUND_NAME FOLDER: every case, the scripts found in FOLDER first on PATH.
round() {
  local test
  shell=$1
  for test in $(declare -F | awk '$3 ~ /^test_/ {print $3}'); do
    PATH="$2:$PATH" "$test"
  done
}

round "#!/bin/sh" "$here"
busybox=$(command -v busybox) || busybox=
if [[ -n $busybox ]]; then
  round "busybox sh" "$(busybox_device "$busybox")"
fi
printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0)) || exit 1
if [[ -z $busybox ]]; then
  echo "SKIP: no busybox, so the scripts did not run under its shell" >&2
  exit 77
fi
