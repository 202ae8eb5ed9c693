#!/bin/bash
# Runs inside the test guest as root, like tests/nand/usb.bash, whose helpers
# it sources: the device's side runs on busybox alone. mdev, the handler, the
# updater's shell and the environment scripts find on PATH busybox's applets
# and the MTD and environment tools only: no bash, no util-linux, no flock (the
# handler takes its link lock). REBOOT=yes. The sticks:
#   port 1  an update package (A) on a file system without a partition table
#   port 4  two partitions, each with a package of its own (B and C)
# A boot is simulated: /run's files of the handler go, as a reboot empties
# /run, and `mdev -s` runs the handler for each stick as at a boot's scan.
set -eEuo pipefail
shopt -s inherit_errexit

# shellcheck source=tests/nand/usb.bash
source /lane/usb.bash

readonly BUSYBOX_PATH=/lane/busybox-path

# A folder of busybox's applets and the tools the updater runs, and nothing else.
make_busybox_path() {
    local applet tool
    mkdir -p "$BUSYBOX_PATH"
    for applet in $(busybox --list); do
        ln -sf /bin/busybox "$BUSYBOX_PATH/$applet"
    done
    for tool in /usr/sbin/mtd-update /usr/sbin/flash_erase /usr/sbin/nandwrite \
        /usr/sbin/nanddump /usr/sbin/mtdinfo /usr/bin/fw_printenv /usr/bin/fw_setenv \
        /usr/bin/mtd_dumpxenv2.bash /usr/bin/mtd_setxenv2str.bash /usr/bin/mtd_unsetxenv2.bash; do
        ln -sf "$tool" "$BUSYBOX_PATH/"
    done
}

# What the handler finds: no flock, no bash.
check_busybox_path() {
    local tool
    for tool in flock bash; do
        if PATH=$BUSYBOX_PATH busybox sh -c "command -v $tool" >/dev/null; then
            problem "$tool is on the busybox-only PATH"
        fi
    done
    case $(readlink -f /bin/sh) in
        */busybox) ;;
        *) problem "/bin/sh is not busybox: $(readlink -f /bin/sh)" ;;
    esac
}

plug() {
    local port
    for port; do
        echo "--- stick on port $port in"
        echo 1 >"/sys/bus/usb/devices/1-$port/authorized"
    done
}

unplug() {
    local port
    for port; do
        echo "--- stick on port $port out"
        echo 0 >"/sys/bus/usb/devices/1-$port/authorized"
    done
    wait_for "the sticks' disks to go" no_usb_disk
}

# A reboot as the handler sees it: /run forgets, the sticks stay, and mdev's
# scan at boot starts the handler for each file system.
simulated_boot() {
    echo "--- boot"
    rm -f /run/mtd-update-usb.*
    env -i PATH="$BUSYBOX_PATH" mdev -s
}

updates() {
    closing_lines | grep -c 'updated (status 0)' || true
}

skips() {
    closing_lines | grep -c ': skipped package ' || true
}

check_busybox_sticks() {
    local digest size record_b
    digest=$(md5_of "$IMAGE")
    size=$(stat -c %s "$IMAGE")
    sed -i 's/^REBOOT=.*/REBOOT=yes/' /etc/default/mtd-update-usb

    # One stick updates the device that runs busybox alone.
    plug 1
    wait_closing "port 1" 1
    expect_closing "the package" "sd[a-z]: updated \(status 0\): updated: $digest \($size bytes\) written, read back equal, recorded, unmounted; rebooting: REBOOT=yes"
    expect "record after port 1" "$(record)" "$digest"
    expect "mtd5 after port 1" "$(flash_md5 "$size")" "$digest"
    expect "reboots after port 1" "$(reboots)" 1

    # Two packages on the partitions of a second stick: one installs, the other
    # is skipped as attached at that reboot.
    plug 4
    wait_closing "port 4" 3
    expect "updates after port 4" "$(updates)" 2
    expect "skips after port 4" "$(skips)" 1
    expect "reboots after port 4" "$(reboots)" 2
    record_b=$(record)
    if [ "$record_b" = "$digest" ]; then
        problem "port 4: the record still names the package of port 1"
    fi

    # Two boots with the three packages on the two sticks: nothing is installed.
    simulated_boot
    wait_closing "the first boot" 6
    simulated_boot
    wait_closing "the second boot" 9
    expect "updates after two boots" "$(updates)" 2
    expect "skips after two boots" "$(skips)" 7
    expect "reboots after two boots" "$(reboots)" 2
    expect "record after two boots" "$(record)" "$record_b"

    # Both sticks plugged in again at once: eligible again, one update at most
    # for this set, and the two boots after it install nothing.
    unplug 1 4
    plug 1 4
    wait_closing "ports 1 and 4 again" 12
    expect "updates after ports 1 and 4 again" "$(updates)" 3
    expect "reboots after ports 1 and 4 again" "$(reboots)" 3
    simulated_boot
    wait_closing "the third boot" 15
    simulated_boot
    wait_closing "the fourth boot" 18
    expect "updates at the end" "$(updates)" 3
    expect "reboots at the end" "$(reboots)" 3
}

usb_busybox_main() {
    trap 'stopped "$?"' ERR
    trap stop_daemons EXIT
    load_nandsim 1,1,1,1,1 -
    load_usb
    wait_for "the stick on port 4" test -e /sys/bus/usb/devices/1-4
    make_busybox_path
    check_busybox_path
    # A device that no stick has rebooted yet, whatever the group before did.
    rm -rf /var/lib/mtd-update-usb /run/mtd-update-usb.*
    start_daemons env -i PATH="$BUSYBOX_PATH"
    check_busybox_sticks || true
    report_group
}

usb_busybox_main
