#!/bin/bash
# Runs inside the test guest as root, after the scenarios whose helpers it
# sources; its exit status is its verdict, its problems go to fd 3. The
# device trusts one Ed25519 key, in /etc/mtd-update/keys for this group
# alone: the folder goes at the end, so the other rows run on a device that
# requires no signature. The packages, made and signed on the host with
# openssl (scripts/test-nand.sh), are in /lane/signed; the device verifies
# them with the real openssl. Starting from an old image recorded without a
# firmware_version, one after the other:
#   current   version 2, signed: written and recorded with firmware_version 2
#   unsigned  version 3 of another image without manifest.xml.sig
#   forged    that package with current's signature beside it
#   rollback  version 1 of a third image, signed
#   short     version 3 of a 6 MiB image, signed, with the guest's memory
#             filled until no private copy of it fits: refused before the
#             image is read, so nothing unverified can reach the flash
# Each refused package leaves the record, firmware_version and the flash as
# the signed update left them.
set -eEuo pipefail
shopt -s inherit_errexit

# shellcheck source=tests/nand/scenarios.bash
source /lane/scenarios.bash

readonly PACKAGES=/lane/signed KEYS=/etc/mtd-update/keys KEY_NAME=lane.pem

# Columns: package, the reason the summary gives after
# "update file checksum error: " with its next step, as an extended regular expression.
readonly CHECK_STEP="; nothing was written; check the package with mtd-update-pack --check and --key $KEYS as this device holds it"
REFUSALS=(
  "unsigned  manifest\\.xml\\.sig is missing: this device requires a signed package$CHECK_STEP"
  "forged    no trusted key verifies manifest\\.xml\\.sig over manifest\\.xml$CHECK_STEP"
  "rollback  version 1 is older than the recorded firmware_version 2; nothing was written; install a signed release of version 2 or later"
)

remove_keys() {
    rm -rf /etc/mtd-update
}

install_key() {
    mkdir -p "$KEYS"
    cp "$PACKAGES/keys/$KEY_NAME" "$KEYS/"
}

# The image a package's manifest names, as a path.
image_of() {
    local dir=$1
    echo "$dir/$(sed -n 's|.*<checksum>\(.*\)</checksum>.*|\1|p' "$dir/manifest.xml")"
}

# The device holds IMAGE at the start of its partition and records it with
# VERSION (empty: no firmware_version at all).
check_device() {
    local what=$1 image=$2 version=$3
    expect "$what: record" "$(record)" "$(basename "$image")"
    expect "$what: firmware_version" "$(variable firmware_version)" "$version"
    expect "$what: $PARTITION read back" "$(flash_md5 "$(stat -c %s "$image")")" "$(md5_of "$image")"
}

check_signed_update() {
    local dir=$PACKAGES/current image old_dir=/tmp/signed-old old
    image=$(image_of "$dir")
    echo "=== signed update"
    mkdir -p "$old_dir"
    old=$(place_image "$old_dir" old)
    flash_image "$old"
    set_record checksum "$old"
    check_run "$dir" signed "$old" none
    check_summary "$dir/stderr.signed" "^mtd-update: updated: $(basename "$image") \\($(stat -c %s "$image") bytes\\) written, read back equal, recorded; signed by ${KEY_NAME//./\\.}, version 2\$"
    check_device "after the signed update" "$image" 2
}

# Each refusal comes before the record is removed: the device still holds
# the signed update's image, recorded with its version.
check_refusal() {
    local package reason dir installed
    read -r package reason <<<"$1"
    dir=$PACKAGES/$package
    installed=$(image_of "$PACKAGES/current")
    echo "=== $package"
    check_run "$dir" main "$(basename "$installed")" checksum
    check_summary "$dir/stderr.main" "^mtd-update: update file checksum error: $reason\$"
    check_device "after $package" "$installed" 2
}

# Fills memory in a tmpfs until MemAvailable is about KIB KiB; the filler
# goes with release_memory.
fill_memory_to() {
    local kib=$1 available
    mkdir -p /tmp/memory-filler
    mount -t tmpfs -o size=100% filler /tmp/memory-filler
    available=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
    [ "$available" -gt "$kib" ] || return 0
    dd if=/dev/zero of=/tmp/memory-filler/fill bs=1024 count=$((available - kib)) 2>/dev/null
}

release_memory() {
    if grep -q ' /tmp/memory-filler ' /proc/mounts; then umount /tmp/memory-filler; fi
}

# A device with keys and too little memory for a private copy of the image
# refuses it, before the record is removed and before the image is read.
check_short_of_memory() {
    local dir=$PACKAGES/short image size installed
    image=$(image_of "$dir")
    size=$(stat -c %s "$image")
    installed=$(image_of "$PACKAGES/current")
    echo "=== short of memory"
    # The image's size and 16 MiB is what a copy needs; leave 4 MiB less.
    fill_memory_to $(((size >> 10) + 12 * 1024))
    grep MemAvailable /proc/meminfo
    check_run "$dir" main "$(basename "$installed")" write
    release_memory
    check_summary "$dir/stderr.main" "^mtd-update: not written: this device requires signed packages, which are written only from a private copy in memory: [0-9]+ bytes of memory available, fewer than the image's $size and a margin of 16777216\$"
    if grep -q '^mtd-update: reading ' "$dir/stderr.main"; then
        problem "short of memory: the image or the flash was read"
    fi
    check_device "after short of memory" "$installed" 2
}

signed_main() {
    local refusal
    trap 'stopped "$?"' ERR
    trap 'release_memory; remove_keys' EXIT
    load_nandsim 1,1,1,1,1 -
    install_key
    check_signed_update
    for refusal in "${REFUSALS[@]}"; do
        check_refusal "$refusal"
    done
    check_short_of_memory
    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        return 1
    fi
}

signed_main
