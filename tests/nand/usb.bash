#!/bin/bash
# Runs inside the test guest as root, after the scenarios whose helpers it
# sources; its exit status is its verdict, its problems go to fd 3. Three
# USB sticks sit on qemu's EHCI controller, kept out until the row
# authorizes their port, as a hand plugs them in. busybox mdev, in daemon
# mode with the line the package ships, starts the installed handler; a
# stub /sbin/reboot (the guest has none of its own) counts the reboots asked
# for. The sticks:
#   port 1  an update package on a file system without a partition table
#   port 2  a file system without a package
#   port 3  two partitions: one without a package, one whose image does not
#           match its name
set -eEuo pipefail
shopt -s inherit_errexit

# shellcheck source=tests/nand/scenarios.bash
source /lane/scenarios.bash

readonly USB_MODULES=(
    crct10dif_common crc-t10dif crc64 crc64-rocksoft t10-pi scsi_common
    scsi_mod sd_mod usb-common usbcore ehci-hcd ehci-pci usb-storage fat vfat
    nls_cp437 nls_ascii
)
readonly LOG=/tmp/usb-messages REBOOTS=/tmp/usb-reboots
readonly HANDLER_LOCK=/run/mtd-update-usb.lock HANDLER_LINK=/run/mtd-update-usb.held
# The guest runs under TCG: mounting and writing a stick's image takes
# seconds there, not minutes.
readonly STICK_SECONDS=120
# The image on the stick of port 1, kept beside this script.
readonly IMAGE=/lane/usb-image

daemons=()

stop_daemons() {
    local pid
    for pid in "${daemons[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}

load_usb() {
    local module
    for module in "${USB_MODULES[@]}"; do
        # Loaded already by a group before this one.
        [ ! -d "/sys/module/${module//-/_}" ] || continue
        case $module in
            # New devices stay unconfigured until a row authorizes them.
            usbcore) insmod "/lane/modules/$module.ko" authorized_default=0 ;;
            *) insmod "/lane/modules/$module.ko" ;;
        esac
    done
    wait_for "the three sticks on the bus" test -e /sys/bus/usb/devices/1-3
}

# Its arguments, if any, run mdev: a command such as env and what it takes.
# shellcheck disable=SC2120 # tests/nand/usb-busybox.bash passes them
start_daemons() {
    printf '#!/bin/sh\necho "reboot $*" >>%s\n' "$REBOOTS" >/sbin/reboot
    chmod 755 /sbin/reboot
    : >"$REBOOTS"
    : >"$LOG"
    syslogd -n -O "$LOG" &
    daemons+=("$!")
    wait_for "syslogd's socket" test -S /dev/log
    "$@" mdev -d -f &
    daemons+=("$!")
}

# The handler's lines that close a device's run, or skip it.
closing_lines() {
    grep -E 'mtd-update-usb: [a-z0-9]+: (.*\(status [0-9]+\): |no update package|no file system|skipped )' "$LOG" || true
}

closing_count() {
    closing_lines | grep -c . || true
}

at_least_closing() {
    [ "$(closing_count)" -ge "$1" ]
}

# Free whichever lock the handler takes: flock's, or its link without flock.
handler_idle() {
    [ ! -L "$HANDLER_LINK" ] && flock -n "$HANDLER_LOCK" true
}

# Plugs the stick of PORT in and waits until COUNT closing lines stand in
# the log and the handler has let go of its lock.
insert() {
    local port=$1
    echo "--- stick on port $port in"
    echo 1 >"/sys/bus/usb/devices/1-$port/authorized"
    wait_closing "port $port" "$2"
}

# Waits until COUNT closing lines in all stand in the log and the handler
# has let go of its lock.
wait_closing() {
    local what=$1 count=$2 tries=$((STICK_SECONDS * 10))
    until at_least_closing "$count"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            problem "$what: $(closing_count) of $count closing lines from the handler within ${STICK_SECONDS}s"
            return 1
        fi
        sleep 0.1
    done
    wait_for "the handler to end" handler_idle
    sleep 1
    expect "closing lines after $what" "$(closing_count)" "$count"
    check_unmounted "$what"
}

pull() {
    local port=$1
    echo "--- stick on port $port out"
    echo 0 >"/sys/bus/usb/devices/1-$port/authorized"
    wait_for "the stick's disk to go" no_usb_disk
}

no_usb_disk() {
    ! ls /sys/class/block/sd[a-z] >/dev/null 2>&1
}

check_unmounted() {
    local what=$1 left
    if grep -q ' /run/mtd-update-usb' /proc/mounts; then
        problem "$what: a stick is still mounted: $(grep ' /run/mtd-update-usb' /proc/mounts)"
    fi
    # The lock's file and, after a reboot the handler asked for, the pluggings
    # of the sticks attached then may stay.
    left=$(find /run -maxdepth 1 -name 'mtd-update-usb.*' ! -name mtd-update-usb.lock \
        ! -name mtd-update-usb.plugged)
    expect "$what: mount points left in /run" "$left" ""
}

expect_closing() {
    local what=$1 pattern=$2
    if ! closing_lines | grep -Eq -- "$pattern"; then
        problem "$what: no closing line matches '$pattern'; the handler's lines:"$'\n'"$(grep mtd-update-usb: "$LOG")"
    fi
}

reboots() {
    grep -c . "$REBOOTS" || true
}

check_sticks() {
    local digest size
    digest=$(md5_of "$IMAGE")
    size=$(stat -c %s "$IMAGE")
    sed -i 's/^REBOOT=.*/REBOOT=yes/' /etc/default/mtd-update-usb

    insert 1 1
    expect_closing "the package" "sd[a-z]: updated \(status 0\): updated: $digest \($size bytes\) written, read back equal, recorded, unmounted; rebooting: REBOOT=yes"
    expect "record after the package" "$(record)" "$digest"
    expect "mtd5 after the package" "$(flash_md5 "$size")" "$digest"
    expect "reboots after the package" "$(reboots)" 1
    pull 1

    insert 1 2
    expect_closing "the package again" "sd[a-z]: already installed, nothing done \(status 3\): already installed: .*, unmounted; no reboot: REBOOT=yes reboots only after status 0"
    expect "reboots after the package again" "$(reboots)" 1
    pull 1

    insert 2 3
    expect_closing "the stick without a package" "sd[a-z]: no update package \(no manifest.xml in /\); nothing done"
    pull 2

    # One closing line for each partition, none for the disk holding them.
    insert 3 5
    expect_closing "the partition without a package" "sd[a-z]1: no update package \(no manifest.xml in /\); nothing done"
    expect_closing "the partition with a bad image" "sd[a-z]2: refused, nothing on the device was touched \(status 1\): update file checksum error: .*; no reboot: REBOOT=yes reboots only after status 0"
    # The lock lets one partition's run start only after the other's ended,
    # so their lines stand in two groups; only the line that says a run waits
    # for the lock, and the one that says it got it, come from the waiting one.
    expect "groups of the two partitions' lines" \
        "$(grep -v -E 'another update holds |is free after ' "$LOG" |
            grep -o 'mtd-update-usb: sd[a-z][12]:' | uniq | grep -c .)" 2
    pull 3

    expect "record at the end" "$(record)" "$digest"
    expect "mtd5 at the end" "$(flash_md5 "$size")" "$digest"
    expect "reboots at the end" "$(reboots)" 1
    expect "closing lines at the end" "$(closing_count)" 5
}

usb_main() {
    trap 'stopped "$?"' ERR
    trap stop_daemons EXIT
    load_nandsim 1,1,1,1,1 -
    load_usb
    start_daemons
    check_sticks || true
    report_group
}

# The handler's and the updater's lines in syslog on the console and, each
# after "# log: ", on the verdict channel; then the group's verdict.
report_group() {
    local lines
    lines=$(grep -E 'mtd-update(-usb|\[[0-9]+\])?:' "$LOG" || true)
    printf '%s\n' "--- the handler's and the updater's lines in syslog:" "$lines"
    printf '%s\n' "$lines" | sed 's/^/# log: /' >&3
    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        return 1
    fi
}

# tests/nand/usb-busybox.bash sources the helpers above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    usb_main
fi
