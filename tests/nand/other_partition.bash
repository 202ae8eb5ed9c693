#!/bin/bash
# Runs inside the test guest as root, after the scenarios whose helpers it
# sources; its exit status is its verdict, its problems go to fd 3. A board
# whose firmware lives elsewhere builds the updater for its own partition and
# erase count; scripts/test-nand.sh builds one for mtd3 and 1000 eraseblocks
# and puts it, with that build's device_facts.bash, in /lane/other. The chip
# holds the environment's two copies on mtd0 and mtd1 (this group's own
# /etc/fw_env.config, put back as it ends), mtd3 of 1010 blocks, and mtd5,
# the default build's partition, after it, full of data of its own. Checked:
#   --version names the build's partition and count;
#   a package is written to mtd3, read back equal and recorded; the erase
#   reaches the last of the 1000 blocks and goes no further; mtd5 keeps
#   every byte;
#   an image of 1000 blocks and a page, which the default build's 1784 would
#   hold, is refused, with flash and record as they were.
set -eEuo pipefail
shopt -s inherit_errexit

# shellcheck source=tests/nand/scenarios.bash
source /lane/scenarios.bash

readonly OTHER=/lane/other
# Read in a shell of their own: the scenarios made the default build's names
# read-only. (The guest has no /dev/fd for a process substitution.)
# shellcheck disable=SC2016 # expanded by that shell
read -r OTHER_PARTITION OTHER_BLOCKS <<<"$(
    bash -c 'source "$1" && echo "$PARTITION $ERASE_BLOCKS"' facts "$OTHER/device_facts.bash")"
readonly OTHER_PARTITION OTHER_BLOCKS
readonly OTHER_DEVICE=/dev/$OTHER_PARTITION SAVED_CONFIG=/tmp/fw_env.config.lane
# mtd3 goes on past the erased range, for the marker beyond it.
readonly LAYOUT=1,1,1,$((OTHER_BLOCKS + 10)),1

use_own_environment() {
    cp /etc/fw_env.config "$SAVED_CONFIG"
    printf '/dev/mtd%s\t0x0\t0x4000\t0x4000\t1\n' 0 1 >/etc/fw_env.config
}

restore_environment() {
    if [ -f "$SAVED_CONFIG" ]; then
        mv "$SAVED_CONFIG" /etc/fw_env.config
    fi
}

# MD5 of the whole of DEVICE, every block.
device_md5() {
    nanddump -q --omitoob "$1" 2>/dev/null | md5sum | cut -d' ' -f1
}

# MD5 of the first LENGTH bytes of the other build's partition.
other_md5() {
    nanddump -q --bb=skipbad --omitoob -s 0 -l "$1" "$OTHER_DEVICE" 2>/dev/null |
        md5sum | cut -d' ' -f1
}

other_page_md5() {
    nanddump -q --omitoob -s $(($1 * BLOCK)) -l "$PAGE" "$OTHER_DEVICE" 2>/dev/null |
        md5sum | cut -d' ' -f1
}

# The updater's own lines on stderr: LINES exactly (progress lines and the
# summary), the summary matched as an extended regular expression.
check_stderr() {
    local stderr=$1 summary=$2 progress=$3 own
    own=$(grep '^mtd-update: ' "$stderr" || true)
    expect "progress lines" "$(sed '$d' <<<"$own")" "$progress"
    grep -qE -- "$summary" <<<"$(tail -n 1 <<<"$own")" ||
        problem "summary: got '$(tail -n 1 <<<"$own")', wanted one matching '$summary'"
}

run_group() {
    local old_dir=/tmp/other-old dir=/tmp/other-pkg large_dir=/tmp/other-large
    local old new large marker=/tmp/other-marker mtd5_before size name
    use_own_environment
    load_nandsim "$LAYOUT" -
    expect "$OTHER_PARTITION's blocks" $(($(cat "/sys/class/mtd/$OTHER_PARTITION/size") / BLOCK)) \
        $((OTHER_BLOCKS + 10))

    echo "=== --version"
    expect "--version's second line" "$(PATH=$OTHER/bin:$PATH mtd-update --version | sed -n 2p)" \
        "partition $OTHER_DEVICE, erases $OTHER_BLOCKS eraseblocks"

    echo "=== the device: an old image on $OTHER_PARTITION, recorded; data on $PARTITION"
    head -c $((64 * BLOCK)) /dev/urandom >/tmp/other-data
    nandwrite -q "/dev/$PARTITION" /tmp/other-data
    mtd5_before=$(device_md5 "/dev/$PARTITION")
    mkdir -p "$old_dir" "$dir" "$large_dir"
    old=$(place_image "$old_dir" old)
    flash_erase -q "$OTHER_DEVICE" 0 0
    nandwrite -q "$OTHER_DEVICE" "$old"
    set_record checksum "$(basename "$old")"
    head -c "$PAGE" /dev/urandom >"$marker"
    nandwrite -q -s $(((OTHER_BLOCKS - 1) * BLOCK)) "$OTHER_DEVICE" "$marker"
    nandwrite -q -s $((OTHER_BLOCKS * BLOCK)) "$OTHER_DEVICE" "$marker"

    echo "=== update"
    new=$(place_image "$dir" good)
    name=$(basename "$new")
    size=$(stat -c %s "$new")
    write_manifest "$dir" "$name"
    check_run "$dir" main "$(basename "$old")" none "$OTHER/bin:"
    check_stderr "$dir/stderr.main" \
        "^mtd-update: updated: $name \\($size bytes\\) written, read back equal, recorded\$" \
        "mtd-update: reading $name ($size bytes) for its digest
mtd-update: erasing $OTHER_DEVICE: keep the power on until the update ends
mtd-update: reading back $size bytes of $OTHER_DEVICE"
    expect "record after the update" "$(record)" "$name"
    expect "$OTHER_PARTITION read back" "$(other_md5 "$size")" "$(md5_of "$new")"
    expect "marker in the erase's last block" "$(other_page_md5 $((OTHER_BLOCKS - 1)))" \
        "$(erased_md5 "$PAGE")"
    expect "marker past the erased range" "$(other_page_md5 "$OTHER_BLOCKS")" "$(md5_of "$marker")"
    expect "$PARTITION after the update" "$(device_md5 "/dev/$PARTITION")" "$mtd5_before"

    echo "=== an image of $OTHER_BLOCKS blocks and a page"
    # Sparse: the refusal comes before the updater reads any of it.
    truncate -s $((OTHER_BLOCKS * BLOCK + PAGE)) "$large_dir/image.part"
    large=$large_dir/$(md5_of "$large_dir/image.part")
    mv "$large_dir/image.part" "$large"
    write_manifest "$large_dir" "$(basename "$large")"
    check_run "$large_dir" main "$name" write "$OTHER/bin:"
    check_stderr "$large_dir/stderr.main" \
        "^mtd-update: not written: image is $((OTHER_BLOCKS * BLOCK + PAGE)) bytes, more than the $((OTHER_BLOCKS * BLOCK)) bytes of the $OTHER_BLOCKS erased eraseblocks with 0 bad " \
        ""
    expect "record after the refusal" "$(record)" "$name"
    expect "$OTHER_PARTITION after the refusal" "$(other_md5 "$size")" "$(md5_of "$new")"
    expect "$PARTITION after the refusal" "$(device_md5 "/dev/$PARTITION")" "$mtd5_before"

    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        return 1
    fi
}

trap 'stopped "$?"' ERR
trap restore_environment EXIT
run_group
