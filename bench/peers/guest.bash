#!/bin/bash
# Runs inside the benchmark's guest as root (bench/peers/init starts it). Each
# tool installs the same images, from a package medium of its own (a virtio
# disk, serial peers-medium, with an ext4 file system), to mtd5 of a simulated
# NAND chip. Figures go to fd 3, one line each:
#   cost TOOL MIB RUN STATUS WALL_US USER_US SYSTEM_US PEAK_BYTES READ_BYTES
#   readback TOOL BYTES_READ_FROM_MTD5 BYTES_WRITTEN_TO_MTD5
#   fault FAULT TOOL STATUS|FIRST_LINE|VERDICT_LINE|FLASH|NEXT_RUN
#   done
# Requests for the qemu monitor go to the third serial port, one command a
# line, from here or from a fault's nandwrite wrapper (bash guest.bash fire
# FAULT TOOL); the host carries them out (bench/peers.sh).
set -euo pipefail
shopt -s inherit_errexit

# shellcheck source=/dev/null
source /bench/plan.bash
readonly MEDIUM=/medium CGROUP=/sys/fs/cgroup/run KEYS=/etc/mtd-update/keys
readonly ENV_ARGS=(-c /etc/fw_env.config -f /etc/u-boot-initial-env)
# 256 MiB of 2 KiB pages in 128 KiB blocks; mtd5 is the sixth partition, of
# as many blocks as the updater's build erases, so that every tool erases
# the same range; mtd6, the rest of the chip, is RAUC's other slot.
readonly CHIP_ID=0x20,0xda,0x10,0x95 BLOCK=131072 PAGE=2048
readonly PARTS=1,1,1,1,1,$ERASE_BLOCKS
# For the image longer than its partition: mtd5 of 100 blocks, 12.5 MiB.
readonly SHORT_PARTS=1,1,1,1,1,100
# A page of mtd5's block 40, inside every image: chip block 45, page 3.
readonly WEAK_PAGE=$((45 * BLOCK / PAGE + 3))
readonly TOOL_SECONDS=600
# strace's options for the traced runs: every process, file paths for fds.
readonly TRACE=(-f --seccomp-bpf -qq -y -e 'trace=read,pread64,write,pwrite64')
medium_disk=
rauc_service=
# Folders of wrappers put before PATH for the tool's run and its service.
tool_path=

say() {
    echo "peers: $*"
}

# The package medium's disk name, found by its serial; empty while it is gone.
find_medium() {
    local disk
    for disk in /sys/block/vd*; do
        if [ -e "$disk/serial" ] && [ "$(cat "$disk/serial")" = peers-medium ]; then
            echo "${disk##*/}"
            return
        fi
    done
}

wait_for_medium() {
    local tries=0
    medium_disk=$(find_medium)
    while [ -z "$medium_disk" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { say "the package medium did not come"; return 1; }
        sleep 0.1
        medium_disk=$(find_medium)
    done
}

# Mounts the medium afresh: nothing of it is left in the page cache.
remount_medium() {
    if grep -q " $MEDIUM " /proc/mounts; then umount "$MEDIUM"; fi
    echo 3 >/proc/sys/vm/drop_caches
    mount -t ext4 "/dev/$medium_disk" "$MEDIUM"
}

sectors_read() {
    local sectors
    read -r _ _ sectors _ <"/sys/block/$medium_disk/stat"
    echo "$sectors"
}

load_nandsim() {
    local parts=$1
    shift
    if grep -q '^nandsim ' /proc/modules; then rmmod nandsim; fi
    insmod /bench/modules/nandsim.ko "id_bytes=$CHIP_ID" "parts=$parts" "$@"
    local tries=0
    until [ -e /dev/mtd5 ] && [ -e /dev/mtd4 ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { say "no /dev/mtd5"; return 1; }
        sleep 0.1
    done
}

# The flash holds an old image of 1 MiB, recorded as installed by the
# updater's environment variable.
prepare_flash() {
    flash_erase -q /dev/mtd5 0 0
    nandwrite -q /dev/mtd5 /bench/old-image
    reset_record
}

# The updater finds a record of another image, and no version: it writes.
reset_record() {
    fw_setenv "${ENV_ARGS[@]}" checksum "$(md5sum </bench/old-image | cut -d' ' -f1)"
    fw_setenv "${ENV_ARGS[@]}" firmware_version
}

# The command that installs the MIB MiB image from the medium at ROOT.
tool_command() {
    local tool=$1 mib=$2 root=$3
    case $tool in
        mtd-update | mtd-update-signed) echo "cd $root/$tool-$mib && exec mtd-update" ;;
        swupdate)
            echo "exec swupdate -i $root/$tool-$mib.swu -k /bench/keys/cert.pem" ;;
        rauc) echo "exec rauc install $root/rauc-$mib.raucb" ;;
    esac
}

# What a tool needs before its run: the updater's keys for its signed
# packages only (a device holding keys refuses unsigned ones), RAUC's service
# in the run's cgroup, with strace in front of it when STRACE is given.
tool_setup() {
    local tool=$1
    rm -rf /etc/mtd-update
    case $tool in
        mtd-update-signed)
            mkdir -p "$KEYS"
            cp /bench/keys/peers.pem "$KEYS/"
            ;;
        rauc) start_rauc_service ;;
    esac
}

tool_teardown() {
    if [ -n "$rauc_service" ]; then
        kill "$rauc_service" 2>/dev/null || true
        wait "$rauc_service" 2>/dev/null || true
        rauc_service=
    fi
    rm -rf /etc/mtd-update /run/rauc-data
}

# RAUC's service in the run's cgroup, with the run's wrappers on its PATH.
start_rauc_service() {
    local tries=0
    mkdir -p /run/rauc-data /run/rauc-mount
    (echo "$BASHPID" >"$CGROUP/cgroup.procs" && PATH=$tool_path$PATH exec rauc service) \
        >/tmp/rauc-service.log 2>&1 &
    rauc_service=$!
    until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner string:de.pengutronix.rauc >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || { say "rauc service did not start"; cat /tmp/rauc-service.log; return 1; }
        sleep 0.05
    done
}

# Wrappers that run the flash tools under strace, each writing LOG.PID
# (strace on RAUC's service itself stalls it under tcg); sets tool_path.
make_traced_tools() {
    local log=$1 tool
    rm -rf /tmp/traced-tools
    mkdir -p /tmp/traced-tools
    for tool in flash_erase nandwrite nanddump; do
        printf '#!/bin/sh\nexec strace %s -o %s.$$ /usr/sbin/%s "$@"\n' "${TRACE[*]}" "$log" "$tool" \
            >"/tmp/traced-tools/$tool"
        chmod 755 "/tmp/traced-tools/$tool"
    done
    tool_path=/tmp/traced-tools:
}

# A nandwrite that brings FAULT about for TOOL before it starts writing: the
# package has been verified and the partition erased by then.
make_fault_tools() {
    local fault=$1 tool=$2
    rm -rf /tmp/fault-tools /tmp/fault-fired
    mkdir -p /tmp/fault-tools
    printf '#!/bin/sh\n[ -e /tmp/fault-fired ] || bash /bench/guest.bash fire %s %s\nexec /usr/sbin/nandwrite "$@"\n' \
        "$fault" "$tool" >/tmp/fault-tools/nandwrite
    chmod 755 /tmp/fault-tools/nandwrite
    tool_path=/tmp/fault-tools:
}

# Brings FAULT about for TOOL's run, once.
fire() {
    local fault=$1 tool=$2
    case $fault in
        changed) change_package "$tool" ;;
        pulled) pull_medium ;;
    esac
    touch /tmp/fault-fired
}

new_cgroup() {
    if [ -d "$CGROUP" ]; then rmdir "$CGROUP"; fi
    mkdir "$CGROUP"
}

# Waits until the run's cgroup holds no process, so it can go.
empty_cgroup() {
    local tries=0
    while [ -s "$CGROUP/cgroup.procs" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            xargs -r kill -9 <"$CGROUP/cgroup.procs" || true
        fi
        sleep 0.05
    done
    rmdir "$CGROUP"
}

cpu_usec() {
    awk -v key="$1" '$1 == key { print $2 }' "$CGROUP/cpu.stat"
}

microseconds() {
    local now=$EPOCHREALTIME
    echo "${now/./}"
}

# One timed install of TOOL with the MIB MiB image from a cold medium; the
# tool's output goes to LOG. Prints the figures' line.
measure() {
    local tool=$1 mib=$2 run=$3 log=$4 command before_sectors start end status=0 user system
    remount_medium
    reset_record
    new_cgroup
    tool_setup "$tool"
    command=$(tool_command "$tool" "$mib" "$MEDIUM")
    # The service's start is not part of an install; its memory peak is.
    user=$(cpu_usec user_usec)
    system=$(cpu_usec system_usec)
    before_sectors=$(sectors_read)
    start=$(microseconds)
    (echo "$BASHPID" >"$CGROUP/cgroup.procs" && timeout "$TOOL_SECONDS" sh -c "$command") \
        >"$log" 2>&1 || status=$?
    end=$(microseconds)
    echo "cost $tool $mib $run $status $((end - start)) $(($(cpu_usec user_usec) - user))" \
        "$(($(cpu_usec system_usec) - system)) $(cat "$CGROUP/memory.peak")" \
        "$((($(sectors_read) - before_sectors) * 512))"
    tool_teardown
    empty_cgroup
}

cost_part() {
    local mib run tool line
    load_nandsim "$PARTS"
    prepare_flash
    for mib in "${SIZES[@]}"; do
        for run in $(seq 1 "$RUNS"); do
            for tool in "${TOOLS[@]}"; do
                line=$(measure "$tool" "$mib" "$run" "/tmp/$tool-$mib-$run.log")
                echo "$line" >&3
                say "$line"
                if [ "${line#cost * * * 0 }" = "$line" ]; then
                    say "$tool failed; its output:"
                    tail -n 20 "/tmp/$tool-$mib-$run.log"
                fi
            done
        done
    done
}

# Bytes read from and written to mtd5 in the strace logs made with -y.
mtd5_bytes() {
    local pattern=$1
    shift
    cat "$@" 2>/dev/null | grep -E "^([0-9]+ +)?$pattern\\([0-9]+</dev/mtd5>" |
        awk '{ total += $NF } END { print total + 0 }'
}

# Whether each tool reads the flash back: one traced install of the smallest
# image, counting the bytes read from mtd5 by the tool and its children.
readback_part() {
    local tool mib=${SIZES[0]} log command status
    for tool in "${TOOLS[@]}"; do
        log=/tmp/strace-$tool
        remount_medium
        reset_record
        new_cgroup
        tool_path=
        [ "$tool" != rauc ] || make_traced_tools "$log"
        tool_setup "$tool"
        command=$(tool_command "$tool" "$mib" "$MEDIUM")
        status=0
        if [ "$tool" = rauc ]; then
            (echo "$BASHPID" >"$CGROUP/cgroup.procs" && timeout "$TOOL_SECONDS" sh -c "$command") \
                >"/tmp/traced-$tool.log" 2>&1 || status=$?
            tool_teardown
        else
            (echo "$BASHPID" >"$CGROUP/cgroup.procs" &&
                timeout "$TOOL_SECONDS" strace "${TRACE[@]}" -o "$log" sh -c "$command") \
                >"/tmp/traced-$tool.log" 2>&1 || status=$?
            tool_teardown
        fi
        empty_cgroup
        tool_path=
        [ "$status" -eq 0 ] || say "traced $tool exited with $status: $(tail -n 3 "/tmp/traced-$tool.log")"
        echo "readback $tool $(mtd5_bytes 'p?read(64)?' "$log"*) $(mtd5_bytes 'p?write(64)?' "$log"*)" >&3
        rm -f "$log"*
    done
}

# What mtd5 holds against the image IMAGE (and CHANGED, the image as the
# changing-package fault left it): the image, the changed image, erased, the
# old image, or how much of the image's start it holds.
flash_state() {
    local image=$1 changed=${2:-} size dump=/tmp/flash-dump differ
    size=$(stat -c %s "$image")
    nanddump -q --bb=skipbad --omitoob -l "$size" -f "$dump" /dev/mtd5 2>/dev/null || true
    if cmp -s "$dump" "$image"; then
        echo image
    elif [ -n "$changed" ] && cmp -s "$dump" "$changed"; then
        echo "the changed image"
    elif cmp -s -n 1048576 "$dump" /bench/old-image; then
        echo "the old image"
    elif [ "$(tr -d '\377' <"$dump" | head -c 1 | wc -c)" -eq 0 ]; then
        echo erased
    else
        differ=$( (cmp "$dump" "$image" 2>/dev/null || true) | awk '{ sub(",", "", $5); print $5 - 1 }')
        echo "partial: the image's first ${differ:-?} bytes of $size"
    fi
    rm -f "$dump"
}

# The first line of LOG that says something went wrong, or the last line.
first_line() {
    local log=$1 line
    line=$(tr '\r' '\n' <"$log" | grep -v '^Erasing ' |
        grep -m 1 -iE 'error|fail|refus|not |cannot|can.t|!!!|abort|too |exceed|fit' || true)
    [ -n "$line" ] || line=$(tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 1)
    echo "${line:0:200}" | tr '|' '/'
}

# The line of LOG that gives the tool's verdict: done, already done or failed.
outcome_line() {
    local log=$1 line
    line=$(tr '\r' '\n' <"$log" |
        grep -E 'already update|SWUPDATE successful|SWUPDATE failed|succeeded|failed\.|^mtd-update: (updated|not written|update file)' |
        tail -n 1 || true)
    [ -n "$line" ] || line=$(tr '\r' '\n' <"$log" | grep -v '^$' | tail -n 1)
    echo "${line:0:200}" | tr '|' '/'
}

# The tool started in the run's cgroup from the medium's fault copy, in the
# background; sets tool_pid.
start_tool() {
    local tool=$1 log=$2 command
    command=$(tool_command "$tool" 16 "$MEDIUM/fault")
    (echo "$BASHPID" >"$CGROUP/cgroup.procs" && PATH=$tool_path$PATH exec timeout "$TOOL_SECONDS" \
        sh -c "$command") >"$log" 2>&1 &
    tool_pid=$!
}

# Waits until a process of the run holds mtd5 open: the package has been
# verified and the writing has started.
wait_for_writing() {
    local tries=0 pid fd
    while [ "$tries" -lt 12000 ]; do
        while read -r pid; do
            # Builtins only: a fork per file descriptor is slower under tcg
            # than the whole write.
            for fd in "/proc/$pid/fd/"*; do
                if [ "$fd" -ef /dev/mtd5 ]; then return 0; fi
            done
        done <"$CGROUP/cgroup.procs"
        kill -0 "$tool_pid" 2>/dev/null || return 1
        tries=$((tries + 1))
        sleep 0.01
    done
    return 1
}

# The file of TOOL's 16 MiB package that holds the image, under ROOT.
image_file() {
    local tool=$1 root=$2
    case $tool in
        mtd-update | mtd-update-signed)
            echo "$root/$tool-16/$(sed -n 's:.*<checksum>\(.*\)</checksum>.*:\1:p' "$root/$tool-16/manifest.xml")"
            ;;
        swupdate) echo "$root/$tool-16.swu" ;;
        rauc) echo "$root/rauc-16.raucb" ;;
    esac
}

# The fault copy of TOOL's 16 MiB package, fresh from the pristine one.
restore_package() {
    local tool=$1
    rm -rf "$MEDIUM/fault"
    mkdir -p "$MEDIUM/fault"
    case $tool in
        mtd-update | mtd-update-signed) cp -r "$MEDIUM/$tool-16" "$MEDIUM/fault/" ;;
        swupdate) cp "$MEDIUM/$tool-16.swu" "$MEDIUM/fault/" ;;
        rauc) cp "$MEDIUM/rauc-16.raucb" "$MEDIUM/fault/" ;;
    esac
    sync
}

# 1 MiB of other bytes over the image's 13th MiB in the file of TOOL's fault
# package that holds it; every tool has verified it by the time it writes.
change_package() {
    local tool=$1 file offset
    file=$(image_file "$tool" "$MEDIUM/fault")
    offset=$(awk -v tool="$tool" '$1 == tool { print $2 }' /bench/offsets)
    head -c 1048576 /dev/urandom |
        dd of="$file" bs=1M seek=$((offset + 12 * 1048576)) oflag=seek_bytes conv=notrunc,fsync 2>/dev/null
}

# The image as TOOL's changed fault package holds it now, into OUT.
changed_image() {
    local tool=$1 out=$2 file
    file=$(image_file "$tool" "$MEDIUM/fault")
    rm -rf /tmp/unpacked
    mkdir -p /tmp/unpacked
    case $tool in
        mtd-update | mtd-update-signed) cp "$file" "$out" ;;
        swupdate) (cd /tmp/unpacked && cpio -i -F "$file" image 2>/dev/null) && mv /tmp/unpacked/image "$out" ;;
        rauc)
            mount -t squashfs -o loop,ro "$file" /tmp/unpacked
            cp /tmp/unpacked/image.img "$out"
            umount /tmp/unpacked
            ;;
    esac
}

# Asks the host to detach the medium's disk, and waits until it is gone.
pull_medium() {
    local tries=0
    echo "device_del peers-medium-device" >/dev/ttyS2
    while [ -n "$(find_medium)" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { say "the medium was not detached"; return 1; }
        sleep 0.05
    done
}

plug_medium() {
    umount -l "$MEDIUM" 2>/dev/null || true
    echo "device_add virtio-blk-pci,drive=peers-medium,id=peers-medium-device,serial=peers-medium" >/dev/ttyS2
    wait_for_medium
    remount_medium
}

# One fault for one tool: the chip in the fault's layout with the old image,
# the tool's package fresh on the medium, the tool's run with the fault, what
# the flash holds, then the same package installed again as a device retries,
# with the fault gone but for the chip's.
fault_run() {
    local fault=$1 tool=$2 log=/tmp/fault-$1-$2.log next_log=/tmp/fault-$1-$2.next status=0
    local next_status=0 flash image changed='' next flash_note=
    case $fault in
        weak-page) load_nandsim "$PARTS" "weakpages=$WEAK_PAGE:0" ;;
        too-long) load_nandsim "$SHORT_PARTS" ;;
        *) load_nandsim "$PARTS" ;;
    esac
    prepare_flash
    remount_medium
    restore_package "$tool"
    image=/tmp/fault-image
    cp "$MEDIUM/images/image-16" "$image"
    case $fault in
        changed | pulled) make_fault_tools "$fault" "$tool" ;;
        *) tool_path= ;;
    esac
    new_cgroup
    tool_setup "$tool"
    start_tool "$tool" "$log"
    # SWUpdate writes through libmtd itself, without nandwrite: its fault
    # comes once it holds mtd5 open.
    if [ "$tool" = swupdate ] && [ -n "$tool_path" ]; then
        if wait_for_writing; then fire "$fault" "$tool"; fi
    fi
    wait "$tool_pid" || status=$?
    tool_teardown
    empty_cgroup
    if [ -n "$tool_path" ] && [ ! -e /tmp/fault-fired ]; then
        say "the fault $fault never came for $tool"
        flash_note=" (the fault never came)"
    fi
    tool_path=
    if [ "$fault" = changed ]; then
        changed=/tmp/fault-changed
        changed_image "$tool" "$changed" || say "cannot unpack the changed package of $tool"
    fi
    flash=$(flash_state "$image" "$changed")
    if [ "$fault" = pulled ]; then plug_medium; fi
    # The next run: the package as it was made, from a medium in place.
    restore_package "$tool"
    new_cgroup
    tool_setup "$tool"
    start_tool "$tool" "$next_log"
    wait "$tool_pid" || next_status=$?
    tool_teardown
    empty_cgroup
    next="status $next_status: $(outcome_line "$next_log"); then $(flash_state "$image")"
    echo "fault $fault $tool $status|$(first_line "$log")|$(outcome_line "$log")|$flash$flash_note|$next" >&3
    say "fault $fault $tool: status $status; $(tail -n 5 "$log" | tr '\r\n' '  ')"
    rm -f "$image" "$changed"
}

fault_part() {
    local fault tool
    for fault in "${FAULTS[@]}"; do
        for tool in "${TOOLS[@]}"; do
            fault_run "$fault" "$tool"
        done
    done
}

if [ "${1:-}" = fire ]; then
    fire "$2" "$3"
    exit
fi

main() {
    trap 'say "stopped by a failure at line $LINENO"' ERR
    mkdir -p "$MEDIUM" /run/dbus /var /sys/fs/cgroup
    ln -sfn /run /var/run
    echo "+memory" >/sys/fs/cgroup/cgroup.subtree_control
    dbus-daemon --config-file=/bench/dbus-system.conf --fork
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
    wait_for_medium
    say "medium on $medium_disk; the cost part"
    if [ "$RUNS" -gt 0 ]; then
        cost_part
        readback_part
    fi
    fault_part
    umount "$MEDIUM"
    echo 'done' >&3
}

main
