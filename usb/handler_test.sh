#!/usr/bin/env bash
# The USB stick handler run for real, on a tree of its own that MTD_UPDATE_USB_ROOT points it
# at: a /sys with USB and SATA block devices, a /run for its lock and mount points, its
# configuration in /etc/default and a /sbin/reboot that counts the reboots. mount, umount,
# logger and mtd-update are fakes on PATH: mount fills the mount point from the case's folder
# for the device, logger writes the lines to a file, mtd-update prints the output the stick
# holds and exits with the status it holds. Nothing reaches the machine's syslog, /run or
# mounts, as root or not.
# Each case runs in every setup the machine offers: /bin/sh with util-linux's flock, with a
# flock that takes only busybox's options (-s -x -n -u) and with no flock at all, and busybox's
# sh with busybox's flock and with none. busybox's sh runs its own applets before any program
# on PATH; functions come first, so there (and where /bin/sh is busybox's) mount, umount,
# logger and date are functions that run the fakes, and the handler runs as a script sourced
# by that shell.
# Argument: the handler.
set -euo pipefail
# The log holds bytes that are no UTF-8: grep reads them as bytes, and a UTF-8 locale would
# take the file for a binary one.
export LC_ALL=C

handler=$(readlink -f "$1")
failures=0
checks=0
top=$(mktemp -d)
trap 'rm -rf -- "$top"' EXIT

fail() {
  printf 'FAILED: %s\n' "$*"
  failures=$((failures + 1))
}

# Compares what a check got with what it expected; the text of both on a mismatch.
expect() {
  local what=$1 got=$2 want=$3
  checks=$((checks + 1))
  [ "$got" = "$want" ] || fail "$what:"$'\n'"  got:      ${got//$'\n'/$'\n'            }"$'\n'"  expected: ${want//$'\n'/$'\n'            }"
}

# Bounded wait for a condition, for the lock cases: the handlers run in the background.
wait_until() {
  local what=$1 tries=600
  shift
  until "$@"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      fail "no $what within a minute"
      return 1
    fi
    sleep 0.1
  done
}

# --- The fakes, shared by every case; each writes to the case's folder, FAKE_STATE.
fakes=$top/fakes
tools=$top/tools
mkdir -p "$fakes" "$tools"

cat >"$fakes/logger" <<'EOF'
#!/bin/sh
# logger -t TAG -p FACILITY.PRIORITY -- MESSAGE: one line "PRIORITY MESSAGE" in the case's log.
[ "$1 $2 $3" = "-t mtd-update-usb -p" ] && [ "$5" = -- ] && [ "$#" -eq 6 ] ||
  { echo "logger called as: $*" >>"$FAKE_STATE/log"; exit 1; }
printf '%s %s\n' "${4#user.}" "$6" >>"$FAKE_STATE/log"
EOF
cat >"$fakes/mount" <<'EOF'
#!/bin/sh
# mount -o OPTIONS DEVICE MOUNT_POINT: the mount point gets the files of sticks/NAME, where
# NAME is the device's; a device without such a folder holds no file system.
echo "mount $*" >>"$FAKE_STATE/mounts"
stick=$FAKE_STATE/sticks/${3##*/}
[ -d "$stick" ] || { echo "mount: $3: can't read superblock" >&2; exit 32; }
cp -R "$stick/." "$4"
EOF
cat >"$fakes/umount" <<'EOF'
#!/bin/sh
echo "umount $*" >>"$FAKE_STATE/mounts"
find "$1" -mindepth 1 -delete
EOF
cat >"$fakes/mtd-update" <<'EOF'
#!/bin/sh
# The folder it runs in, below the mount point, and its arguments; then the stick's output and
# status. A stick with a file "hold" keeps it running until the case's file "release" is there.
folder=$PWD/
folder=${folder#*/run/mtd-update-usb.*/}
echo "/${folder%/} $*" >>"$FAKE_STATE/runs"
if [ -e hold ]; then
  tries=600
  until [ -e "$FAKE_STATE/release" ] || [ "$tries" -eq 0 ]; do sleep 0.1; tries=$((tries - 1)); done
fi
if [ -e package ]; then
  # A device of its own: the package installs once, and then it is already installed.
  package=$(cat package)
  if [ "$package" = "$(cat "$FAKE_STATE/installed" 2>/dev/null)" ]; then
    echo "mtd-update: already installed: $package"
    exit 3
  fi
  echo "$package" >>"$FAKE_STATE/erases"
  echo "$package" >"$FAKE_STATE/installed"
  echo "mtd-update: updated: $package"
  exit 0
fi
cat output
exit "$(cat status)"
EOF
# A clock that advances 1000 s at each reading: a wait for the lock runs out after a few turns.
mkdir "$top/clock"
cat >"$top/clock/date" <<'EOF'
#!/bin/sh
read -r now <"$FAKE_STATE/clock" 2>/dev/null || now=0
echo $((now + 1000)) >"$FAKE_STATE/clock"
echo "$now"
EOF
chmod 755 "$fakes"/* "$top/clock/date"

# What the handler and the fakes use besides; flock only where the setup gives one.
for tool in awk cat cp date find grep head ln mkdir mktemp mv readlink rm rmdir sed sleep tail \
  touch tr; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done

# --- The setups: a shell and a flock.
setups=()
util_linux_flock=$(command -v flock || true)
busybox=$(command -v busybox || true)
if [ -n "$util_linux_flock" ]; then
  mkdir "$top/flock-util-linux" "$top/flock-busybox-options"
  ln -s "$util_linux_flock" "$top/flock-util-linux/flock"
  # busybox's flock: flock [-sxnu] FD, or FILE with a command; any other option is refused.
  cat >"$top/flock-busybox-options/flock" <<EOF
#!/bin/sh
for arg; do
  case \$arg in
    -[sxnu] | [!-]*) ;;
    *) echo "flock: unrecognized option '\$arg'" >&2; echo "Usage: flock [-sxnu] FD | { FILE [-c] PROG ARGS }" >&2; exit 1 ;;
  esac
done
exec $util_linux_flock "\$@"
EOF
  chmod 755 "$top/flock-busybox-options/flock"
  setups+=("sh|flock-util-linux" "sh|flock-busybox-options")
else
  echo "no flock here: the setups with one are left out"
fi
setups+=("sh|flock-none")
if [ -n "$busybox" ]; then
  if [ "$("$busybox" sh -c 'command -v flock')" = flock ]; then
    # Its own applet, which comes before PATH: no setup without flock under this shell.
    setups+=("busybox|flock-applet")
  else
    [ -z "$util_linux_flock" ] || setups+=("busybox|flock-busybox-options")
    setups+=("busybox|flock-none")
  fi
else
  echo "no busybox here: the setups under its shell are left out"
fi
mkdir "$top/flock-none" "$top/flock-applet"

# shellcheck disable=SC2016 # expanded by the shell that runs the handler
readonly shims='
path_run() (
  name=$1
  shift
  IFS=:
  for dir in $PATH; do
    if [ -x "$dir/$name" ]; then exec "$dir/$name" "$@"; fi
  done
  exit 127
)
mount() { path_run mount "$@"; }
umount() { path_run umount "$@"; }
logger() { path_run logger "$@"; }
date() { path_run date "$@"; }
. "$0"
'

# A shell whose `command -v logger` finds no program on PATH runs its own applets.
runs_applets() {
  [ "$(env -i "PATH=$fakes" "$@" -c 'command -v logger')" != "$fakes/logger" ]
}
sh_runs_applets=
if runs_applets /bin/sh; then sh_runs_applets=yes; fi

setup=
# The case's folder, then what its environment adds (NAME=VALUE ...), --, the handler's
# arguments. Runs the handler in the current setup; its status is the function's.
run_handler() {
  local dir=$1 env=() shell flock path
  shift
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  IFS='|' read -r shell flock <<<"$setup"
  path=$fakes:$top/$flock:$tools
  [ ! -e "$dir/fake-clock" ] || path=$top/clock:$path
  local run=(env -i "PATH=$path" "MTD_UPDATE_USB_ROOT=$dir/root" "FAKE_STATE=$dir" "${env[@]}")
  if [ "$shell" = busybox ]; then
    "${run[@]}" "$busybox" sh -c "$shims" "$handler" "$@" 2>>"$dir/stderr"
  elif [ -n "$sh_runs_applets" ]; then
    "${run[@]}" /bin/sh -c "$shims" "$handler" "$@" 2>>"$dir/stderr"
  else
    "${run[@]}" /bin/sh "$handler" "$@" 2>>"$dir/stderr"
  fi
}

# A block device of the fake /sys: its kernel name, the folder of its disk's host adapter, and
# its disk's name when it is a partition; its size is the same for all.
add_device() {
  local root=$1 name=$2 host=$3 disk=${4:-} path
  path=devices/$host/block/${disk:+$disk/}$name
  mkdir -p "$root/sys/$path"
  [ -z "$disk" ] || echo "${name#"$disk"}" >"$root/sys/$path/partition"
  echo 15728640 >"$root/sys/$path/size"
  ln -s "../../$path" "$root/sys/class/block/$name"
}

# The USB device above HOST: its vendor, product and serial number, all sticks alike as on
# cheap ones, and the number the kernel gave this plugging.
add_usb_stick() {
  local root=$1 host=$2 devnum=$3 usb
  usb=$root/sys/devices/${host%/*:1.0/*}
  echo 1 >"$usb/busnum"
  echo "$devnum" >"$usb/devnum"
  echo 0781 >"$usb/idVendor"
  echo 5567 >"$usb/idProduct"
  echo 4C530001 >"$usb/serial"
}

readonly usb_host=pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0
readonly usb_host2=pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0
readonly sata_host=pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0

# A new case folder with its root: sdb (a USB disk holding sdb1), sdc (a USB stick without a
# partition table), sda1 (a SATA partition). Prints the folder.
new_case() {
  local dir root
  dir=$(mktemp -d "$top/case.XXXXXX")
  root=$dir/root
  mkdir -p "$root/sys/class/block" "$root/run" "$root/etc/default" "$root/sbin" "$dir/sticks"
  add_device "$root" sdb "$usb_host"
  add_device "$root" sdb1 "$usb_host" sdb
  add_device "$root" sdc "$usb_host2"
  add_device "$root" sda "$sata_host"
  add_device "$root" sda1 "$sata_host" sda
  add_usb_stick "$root" "$usb_host" 2
  add_usb_stick "$root" "$usb_host2" 3
  printf '#!/bin/sh\necho "reboot $*" >>"%s/reboots"\n' "$dir" >"$root/sbin/reboot"
  chmod 755 "$root/sbin/reboot"
  : >"$dir/log"
  : >"$dir/runs"
  : >"$dir/reboots"
  : >"$dir/mounts"
  echo "$dir"
}

# The stick of device NAME in case DIR: a package in FOLDER ("" for the root) whose updater
# prints OUTPUT (printf's format) and exits with STATUS.
add_stick() {
  local dir=$1 name=$2 folder=$3 status=$4 output=$5 stick
  stick=$dir/sticks/$name/$folder
  mkdir -p "$stick"
  echo '<manifest/>' >"$stick/manifest.xml"
  echo "$status" >"$stick/status"
  # shellcheck disable=SC2059 # the output is a format on purpose: bytes as octal escapes
  printf "$output" >"$stick/output"
}

configure() {
  printf 'PACKAGE_DIR=%s\nREBOOT=%s\n' "$2" "$3" >"$1/root/etc/default/mtd-update-usb"
}

# What a run leaves in /run: the flock file and the pluggings of the media attached at a
# reboot at most, no mount point, no output, no link.
left_in_run() {
  find "$1/root/run" -mindepth 1 ! -name mtd-update-usb.lock ! -name mtd-update-usb.plugged \
    -printf '%f\n' | sort
}

# --- The updater's statuses: the lines logged, the reboot, the handler's status.
# Columns: the updater's status, REBOOT=, PACKAGE_DIR=, the outcome's text, its priority, the
# reboot decision (ROOT for the case's root), reboots.
outcomes=(
  "0|yes||updated|notice|rebooting: REBOOT=yes and the image was installed|1"
  "0|no|update|updated|notice|no reboot: REBOOT=no|0"
  "0|maybe|/update|updated|notice|no reboot: REBOOT='maybe' in ROOT/etc/default/mtd-update-usb is neither yes nor no|0"
  "3|yes||already installed, nothing done|notice|no reboot: REBOOT=yes reboots only after status 0|0"
  "1|yes||refused, nothing on the device was touched|err|no reboot: REBOOT=yes reboots only after status 0|0"
  "4|yes||failed after the erase began, no image is installed|err|no reboot: REBOOT=yes reboots only after status 0|0"
  "5|yes||written but not recorded|err|no reboot: REBOOT=yes reboots only after status 0|0"
  "2|yes||the updater refused its arguments|err|no reboot: REBOOT=yes reboots only after status 0|0"
  "255|yes||no usable manifest|err|no reboot: REBOOT=yes reboots only after status 0|0"
  "7|yes||the updater ended with status 7|err|no reboot: REBOOT=yes reboots only after status 0|0"
)

check_outcomes() {
  local row status reboot folder text priority why reboots dir got summary want
  for row in "${outcomes[@]}"; do
    IFS='|' read -r status reboot folder text priority why reboots <<<"$row"
    dir=$(new_case)
    why=${why//ROOT/$dir/root}
    configure "$dir" "$folder" "$reboot"
    summary="the summary of a run that ends with $status"
    add_stick "$dir" sdb1 "${folder#/}" "$status" \
      "get_mtd_firmware_checksum(0123)\nErasing 16 Kibyte @ 0 -- 0 %% complete\rErasing 16 Kibyte @ 4000 -- 50 %% complete\nmtd-update: $summary\n"
    got=0
    run_handler "$dir" -- /dev/sdb1 || got=$?
    local what="$setup, status $status, REBOOT=$reboot, PACKAGE_DIR=$folder"
    expect "$what: the handler's status" "$got" "$status"
    want="info sdb1: get_mtd_firmware_checksum(0123)
info sdb1: mtd-update: $summary
$priority sdb1: $text (status $status): $summary, unmounted; $why"
    expect "$what: the log" "$(cat "$dir/log")" "$want"
    expect "$what: reboots" "$(grep -c . "$dir/reboots" || true)" "$reboots"
    expect "$what: the updater's runs" "$(cat "$dir/runs")" "/${folder#/} --exit-code"
    expect "$what: mounts" "$(sed 's/mtd-update-usb\.[^ ]*/MOUNT_POINT/' "$dir/mounts")" \
      "mount -o ro,nosuid,nodev,noexec /dev/sdb1 $dir/root/run/MOUNT_POINT
umount $dir/root/run/MOUNT_POINT"
    expect "$what: left in /run" "$(left_in_run "$dir")" ""
  done
}

# --- Devices and sticks the updater does not run for.
# Columns: what, ACTION= (- for none), the handler's arguments, the stick's device and package
# folder (- for none), PACKAGE_DIR=, the handler's status, the log, mounts.
refusals=(
  "a SATA partition|-|/dev/sda1|-|-||255|debug sda1: not on USB; left alone|0"
  "a disk holding partitions|-|/dev/sdb|-|-||255|debug sdb: holds partitions; each is looked at on its own|0"
  "a removal|remove|/dev/sdb1|sdb1|.||255|debug sdb1: ACTION=remove, not an addition; left alone|0"
  "a media change|change|/dev/sdb1|sdb1|.||255|debug sdb1: ACTION=change, not an addition; left alone|0"
  "no file system|-|/dev/sdc|-|-||255|info sdc: no file system that mounts (mount: /dev/sdc: can't read superblock); nothing done|1"
  "no package|-|/dev/sdc|sdc|elsewhere||255|info sdc: no update package (no manifest.xml in /); nothing done|2"
  "the package not in PACKAGE_DIR|-|/dev/sdc|sdc|.|update|255|info sdc: no update package (no manifest.xml in /update); nothing done|2"
  "no device|-||-|-||2||0"
  "a device outside /dev|-|sdb1|-|-||2||0"
  "two devices|-|/dev/sdb1 /dev/sdc|-|-||2||0"
)

check_refusals() {
  local row what action args stick folder package_dir status log mounts dir got
  for row in "${refusals[@]}"; do
    IFS='|' read -r what action args stick folder package_dir status log mounts <<<"$row"
    dir=$(new_case)
    configure "$dir" "$package_dir" yes
    [ "$stick" = - ] || add_stick "$dir" "$stick" "$folder" 0 'mtd-update: updated\n'
    local env=()
    [ "$action" = - ] || env=("ACTION=$action")
    read -ra args <<<"$args"
    got=0
    run_handler "$dir" "${env[@]}" -- "${args[@]}" || got=$?
    what="$setup, $what"
    expect "$what: the handler's status" "$got" "$status"
    expect "$what: the log" "$(cat "$dir/log")" "$log"
    expect "$what: the updater's runs" "$(cat "$dir/runs")" ""
    expect "$what: reboots" "$(cat "$dir/reboots")" ""
    expect "$what: mount and umount calls" "$(grep -c . "$dir/mounts" || true)" "$mounts"
    expect "$what: left in /run" "$(left_in_run "$dir")" ""
  done
}

# --- The updater's lines as they reach syslog: every line it writes itself, with its bytes
# as they are, but no control character raw; none of the flash tools' progress.
# Columns: what, LC_ALL= for the handler, the updater's output (printf's format), the lines
# logged before the closing one.
lines=(
  "8-bit bytes under a UTF-8 locale|C.UTF-8|mtd-update: updated: caf\303 \377 \303\251 \342\202\254\n|info sdb1: mtd-update: updated: caf\303 \377 \303\251 \342\202\254"
  "control characters|C|get_mtd_firmware_checksum(\033[2J\302\2331m\233\177\t\\\\x1b)\nmtd-update: updated\n|info sdb1: get_mtd_firmware_checksum(\\\\x1b[2J\\\\xc2\\\\x9b1m\\\\x9b\\\\x7f\\\\x09\\\\x1b)\ninfo sdb1: mtd-update: updated"
  "the fixed notices and the progress|C|read_xml error(manifest.xml)!!!\nfirmware had already update!!!\nWriting data to block 0 at offset 0x0\rWriting data to block 1 at offset 0x4000\r\nnanddump: some message\nmtd-update: already\n|info sdb1: read_xml error(manifest.xml)!!!\ninfo sdb1: firmware had already update!!!\ninfo sdb1: mtd-update: already"
)

check_lines() {
  local row what locale output want dir got
  for row in "${lines[@]}"; do
    IFS='|' read -r what locale output want <<<"$row"
    dir=$(new_case)
    configure "$dir" "" no
    add_stick "$dir" sdb1 "" 0 "$output"
    run_handler "$dir" "LC_ALL=$locale" -- /dev/sdb1 || true
    # shellcheck disable=SC2059 # the expected lines hold the bytes as octal escapes too
    want=$(printf "$want")
    expect "$setup, $what" "$(grep -v '(status 0)' "$dir/log")" "$want"
    checks=$((checks + 1))
    if grep -q "$(printf '[\001-\011\013-\037\177]')" "$dir/log"; then
      fail "$setup, $what: a control character reached the log: $(od -c "$dir/log")"
    fi
  done
}

# --- A record that does not read back, and a store that cannot be read: the updater's
# lines as it writes them, all in syslog, and no reboot nor list of media with REBOOT=yes.
# Columns: what, the updater's status, its output (printf's format).
record_faults=(
  "a record that does not read back|5|get_mtd_firmware_checksum(0123456789abcdef0123456789abcdef)\nmtd-update: written but the record does not read back: fedcba9876543210fedcba9876543210 (83456 bytes) read back equal, but the device's environment gives back checksum 0123456789abcdef0123456789abcdef; check /etc/fw_env.config\n"
  "a store that cannot be read|5|get_mtd_firmware_checksum()\nmtd-update: the device's environment could not be read (mtd_dumpxenv2.bash exited 1): treated as nothing recorded; check /etc/fw_env.config\nErasing 16 Kibyte @ 0 -- 0 %% complete\rmtd-update: written but the record does not read back: fedcba9876543210fedcba9876543210 (83456 bytes) read back equal, but the device's environment gives back a checksum that cannot be read; check /etc/fw_env.config; the device's environment could not be read (mtd_dumpxenv2.bash exited 1): treated as nothing recorded; check /etc/fw_env.config\n"
)

check_record_faults() {
  local row what status output dir got summary want
  for row in "${record_faults[@]}"; do
    IFS='|' read -r what status output <<<"$row"
    what="$setup, REBOOT=yes, $what"
    dir=$(new_case)
    configure "$dir" "" yes
    add_stick "$dir" sdb1 "" "$status" "$output"
    got=0
    run_handler "$dir" -- /dev/sdb1 || got=$?
    expect "$what: the handler's status" "$got" "$status"
    # shellcheck disable=SC2059 # the output is a format on purpose
    want=$(printf "$output" | tr '\r' '\n' | grep -E '^(get_|mtd-update: )' | sed 's/^/info sdb1: /')
    summary=$(printf '%s\n' "$want" | sed -n 's/^info sdb1: mtd-update: //p' | tail -n 1)
    expect "$what: the log" "$(cat "$dir/log")" "$want
err sdb1: written but not recorded (status 5): $summary, unmounted; no reboot: REBOOT=yes reboots only after status 0"
    expect "$what: reboots" "$(cat "$dir/reboots")" ""
    checks=$((checks + 1))
    [ ! -e "$dir/root/var/lib/mtd-update-usb/attached-at-reboot" ] ||
      fail "$what: the media were listed for a reboot that did not come"
  done
}

# --- One run at a time: a second handler waits for the first, and not for ever.
held_lock() {
  case ${setup#*|} in
    flock-none) echo "$1/root/run/mtd-update-usb.held" ;;
    *) echo "$1/root/run/mtd-update-usb.lock" ;;
  esac
}

has_line() {
  grep -qF -- "$2" "$1/log"
}

runs_of() {
  [ "$(grep -c . "$1/runs" || true)" -ge "$2" ]
}

# The first handler on sdb1, its updater held until the case's release; the second on sdc.
# With a fake clock, the second's wait runs out.
check_lock() {
  local fake_clock=$1 dir first second held what
  dir=$(new_case)
  what="$setup, a second stick while an update runs${fake_clock:+ for over an hour}"
  configure "$dir" "" no
  add_stick "$dir" sdb1 "" 0 'mtd-update: first\n'
  touch "$dir/sticks/sdb1/hold"
  add_stick "$dir" sdc "" 0 'mtd-update: second\n'
  held=$(held_lock "$dir")
  run_handler "$dir" -- /dev/sdb1 &
  first=$!
  if wait_until "updater run of the first handler" runs_of "$dir" 1; then
    [ -z "$fake_clock" ] || touch "$dir/fake-clock"
    run_handler "$dir" -- /dev/sdc &
    second=$!
    if ! wait_until "wait of the second handler" has_line "$dir" \
      "info sdc: another update holds $held; waiting for it, at most 3600s"; then
      touch "$dir/release"
      wait || true
      fail "$what: the log: $(cat "$dir/log")"
      return 0
    fi
  else
    touch "$dir/release"
    wait || true
    return 0
  fi
  if [ -n "$fake_clock" ]; then
    local got=0
    wait "$second" || got=$?
    expect "$what: the second's status" "$got" 1
    touch "$dir/release"
    wait "$first" || fail "$what: the first handler failed"
    expect "$what: the log" "$(grep -v '^info sdb1: mtd-update' "$dir/log")" \
      "info sdc: another update holds $held; waiting for it, at most 3600s
err sdc: another update still held $held after 4000s; nothing done
notice sdb1: updated (status 0): first, unmounted; no reboot: REBOOT=no"
    expect "$what: the updater's runs" "$(cat "$dir/runs")" "/ --exit-code"
  else
    expect "$what: the updater's runs while the first holds the lock" "$(cat "$dir/runs")" "/ --exit-code"
    touch "$dir/release"
    wait "$first" || fail "$what: the first handler failed"
    wait "$second" || fail "$what: the second handler failed"
    expect "$what: the closing lines in turn" "$(grep '(status' "$dir/log")" \
      "notice sdb1: updated (status 0): first, unmounted; no reboot: REBOOT=no
notice sdc: updated (status 0): second, unmounted; no reboot: REBOOT=no"
    checks=$((checks + 1))
    grep -Eq "^info sdc: $held is free after [0-9]+s; going on\$" "$dir/log" ||
      fail "$what: the second does not say when it went on: $(cat "$dir/log")"
    expect "$what: the updater's runs" "$(cat "$dir/runs")" "/ --exit-code
/ --exit-code"
  fi
  expect "$what: left in /run" "$(left_in_run "$dir")" ""
}

# Without flock: the link a killed handler left names a process that is gone, and the next
# handler takes the lock over at once.
check_stale_link() {
  local dir got=0 what="$setup, a lock left by a killed handler"
  dir=$(new_case)
  configure "$dir" "" no
  add_stick "$dir" sdb1 "" 0 'mtd-update: updated\n'
  # Above the kernel's largest process number: no process has it.
  ln -s 2147483647 "$dir/root/run/mtd-update-usb.held"
  run_handler "$dir" -- /dev/sdb1 || got=$?
  expect "$what: the handler's status" "$got" 0
  expect "$what: the log" "$(cat "$dir/log")" \
    "info sdb1: removed $dir/root/run/mtd-update-usb.held of process 2147483647, which is gone
info sdb1: mtd-update: updated
notice sdb1: updated (status 0): updated, unmounted; no reboot: REBOOT=no"
  expect "$what: left in /run" "$(left_in_run "$dir")" ""
}

# --- REBOOT=yes with packages on two media: the device settles after one update.
readonly package_a=0123456789abcdef0123456789abcdef package_b=fedcba9876543210fedcba9876543210

# A stick of device NAME in case DIR whose package, SUM, the fake updater installs once.
add_package() {
  local dir=$1 name=$2 sum=$3
  mkdir -p "$dir/sticks/$name"
  printf '<manifest>\n  <checksum>%s</checksum>\n</manifest>\n' "$sum" >"$dir/sticks/$name/manifest.xml"
  echo "$sum" >"$dir/sticks/$name/package"
}

# The handler for each device in turn, as mdev and udev start them at a boot or a plugging;
# their statuses, space-separated.
run_each() {
  local dir=$1 name statuses=() got
  shift
  for name; do
    got=0
    run_handler "$dir" -- "/dev/$name" || got=$?
    statuses+=("$got")
  done
  echo "${statuses[*]}"
}

# A reboot: /run is emptied; the sticks stay and are seen again.
boot() {
  find "$1/root/run" -mindepth 1 -delete
}

# The disks of case DIR given sequence numbers, as kernels from 5.15 on do.
number_disks() {
  echo 7 >"$1/root/sys/class/block/sdb/diskseq"
  echo 8 >"$1/root/sys/class/block/sdc/diskseq"
}

# The stick of device NAME pulled and plugged in again, told by HOW: devnum, the kernel numbers
# its USB device anew; diskseq, the kernel numbers its disk anew and its USB device keeps its
# number, as when its authorization is taken back and given again.
replug() {
  local dir=$1 name=$2 how=$3 usb number seq
  usb=$(readlink -f "$dir/root/sys/class/block/$name")
  usb=${usb%/*:1.0/*}
  if [ "$how" = devnum ]; then
    read -r number <"$usb/devnum"
    echo $((number + 10)) >"$usb/devnum"
    return
  fi
  for seq in "$usb"/*/host*/target*/*/block/*/diskseq; do
    read -r number <"$seq"
    echo $((number + 10)) >"$seq"
  done
}

# The lines that close a run or skip one, in the order logged.
closing() {
  grep -E '\(status [0-9]+\)|: skipped ' "$1/log" || true
}

# Columns: what, the first medium (package A, installed first), the second (package B), what
# tells a plugging (the disk's sequence number, or the USB device's number alone).
two_media=(
  "two sticks|sdb1|sdc|devnum"
  "two sticks, the other first|sdc|sdb1|diskseq"
  "two partitions of one stick|sdb1|sdb2|diskseq"
  "two partitions, the second first|sdb2|sdb1|devnum"
)

check_two_media() {
  local row what first second plugging dir boots
  for row in "${two_media[@]}"; do
    IFS='|' read -r what first second plugging <<<"$row"
    what="$setup, REBOOT=yes, $what, by $plugging"
    dir=$(new_case)
    [ "$plugging" != diskseq ] || number_disks "$dir"
    add_device "$dir/root" sdb2 "$usb_host" sdb
    configure "$dir" "" yes
    add_package "$dir" "$first" "$package_a"
    add_package "$dir" "$second" "$package_b"
    local a="package $package_a in /" b="package $package_b in /"
    local skip_a="notice $first: skipped $a: it was attached at the reboot that the update to $a asked for; unplug it and plug it in again to install it; nothing done"
    local skip_b="notice $second: skipped $b: it was attached at the reboot that the update to $a asked for; unplug it and plug it in again to install it; nothing done"

    # Plugged in one after the other: the first installs and asks for the reboot, the
    # second waited for it and is left alone; then two boots, their scan in the other order.
    expect "$what: statuses as plugged in" "$(run_each "$dir" "$first" "$second")" "0 255"
    for boots in 1 2; do
      boot "$dir"
      expect "$what: statuses at boot $boots" "$(run_each "$dir" "$second" "$first")" "255 255"
    done
    expect "$what: images erased and written" "$(cat "$dir/erases")" "$package_a"
    expect "$what: reboots" "$(grep -c . "$dir/reboots")" 1
    expect "$what: closing lines" "$(closing "$dir")" \
      "notice $first: updated (status 0): updated: $package_a, unmounted; rebooting: REBOOT=yes and the image was installed
$skip_b
$skip_b
$skip_a
$skip_b
$skip_a"

    # The second's stick plugged in again: it installs its package, once, and the next boot
    # leaves both alone.
    : >"$dir/log"
    replug "$dir" "$second" "$plugging"
    local order=("$second")
    [ "${first%[0-9]}" != "${second%[0-9]}" ] || order+=("$first")
    local want_statuses="0" a_again=""
    [ "${#order[@]}" -eq 1 ] || want_statuses="0 255"
    expect "$what: statuses plugged in again" "$(run_each "$dir" "${order[@]}")" "$want_statuses"
    boot "$dir"
    expect "$what: statuses at the boot after" "$(run_each "$dir" "$first" "$second")" "255 255"
    expect "$what: images erased and written at the end" "$(cat "$dir/erases")" \
      "$package_a
$package_b"
    expect "$what: reboots at the end" "$(grep -c . "$dir/reboots")" 2
    skip_a=${skip_a//"update to $a"/"update to $b"}
    skip_b=${skip_b//"update to $a"/"update to $b"}
    [ "${#order[@]}" -eq 1 ] || a_again=$'\n'$skip_a
    expect "$what: lines plugged in again" "$(grep -vE '^info [a-z0-9]+: mtd-update: ' "$dir/log")" \
      "info $second: attached at the reboot that the update to $a asked for, and plugged in again since; no longer skipped
notice $second: updated (status 0): updated: $package_b, unmounted; rebooting: REBOOT=yes and the image was installed$a_again
$skip_a
$skip_b"
    expect "$what: left in /run" "$(left_in_run "$dir")" ""
  done
}

# With no list of the media attached, a reboot could start the loop: there is none.
check_unlisted_reboot() {
  local dir got=0 what="$setup, REBOOT=yes, the media attached cannot be listed"
  dir=$(new_case)
  configure "$dir" "" yes
  add_package "$dir" sdb1 "$package_a"
  # A file where the folder of the list goes.
  mkdir -p "$dir/root/var/lib"
  touch "$dir/root/var/lib/mtd-update-usb"
  run_handler "$dir" -- /dev/sdb1 || got=$?
  expect "$what: the handler's status" "$got" 0
  expect "$what: reboots" "$(cat "$dir/reboots")" ""
  expect "$what: the closing line" "$(closing "$dir")" \
    "notice sdb1: updated (status 0): updated: $package_a, unmounted; no reboot: the media attached could not be listed in $dir/root/var/lib/mtd-update-usb/attached-at-reboot, and each could install its package again after the reboot"
}

for setup in "${setups[@]}"; do
  echo "--- ${setup/|/, }"
  check_outcomes
  check_refusals
  check_lines
  check_lock ""
  check_lock fake-clock
  [ "${setup#*|}" != flock-none ] || check_stale_link
  check_two_media
  check_unlisted_reboot
  check_record_faults
done

echo "$checks checks in ${#setups[@]} setups, $failures failed"
[ "$failures" -eq 0 ]
