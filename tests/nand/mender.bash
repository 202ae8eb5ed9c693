#!/bin/bash
# Runs inside the test guest as root, after the scenarios whose helpers it
# sources; its exit status is its verdict, its problems go to fd 3. Debian's
# mender client in standalone mode installs module-image artifacts of type
# mtd-update with the update module as its package installs it, and checks
# their signatures with ArtifactVerifyKey in /etc/mender/mender.conf. The
# artifacts, made on the host with mender-artifact (scripts/test-nand.sh),
# are in /lane/mender. Starting from an old image recorded, one after the
# other:
#   good       signed: written to mtd5 and recorded; a module without rollback
#              is committed at once, so `mender commit` finds nothing to
#              commit; the client says the device asked for a reboot (the
#              module's default)
#   mismatch   signed, its image under another content's name: the module
#              fails with the updater's refusal, the flash and record stay
#   untrusted  good's package signed by another key: refused by the client
#              before the module runs
#   good       again: already installed, committed without a reboot and
#              without an erase (a marker page in the erased range stays)
set -eEuo pipefail
shopt -s inherit_errexit

# shellcheck source=tests/nand/scenarios.bash
source /lane/scenarios.bash

readonly ARTIFACTS=/lane/mender MENDER_SECONDS=120

# Runs `mender ARGS...` and shows what it printed on the console; its output
# goes to /tmp/mender.out. Its exit status is the function's.
run_mender() {
    local status=0
    echo "--- mender $*"
    timeout "$MENDER_SECONDS" mender --no-syslog "$@" >/tmp/mender.out 2>&1 || status=$?
    # Without the progress bar's dots.
    grep -v -E '^(\.+|[0-9]+%.*|\|-+\|-+\|)$' /tmp/mender.out | sed -E 's/^\.+//' || true
    echo "--- status $status"
    return "$status"
}

# Installs FILE with the client, which should succeed (WANT ok) or fail.
install_expecting() {
    local what=$1 file=$2 want=$3 status=0
    run_mender install "$file" || status=$?
    if [ "$want" = ok ]; then
        expect "$what: install status" "$status" 0
    elif [ "$status" -eq 0 ]; then
        problem "$what: the install succeeded"
    fi
}

client_said() {
    local what=$1 pattern=$2
    grep -q -E -- "$pattern" /tmp/mender.out || problem "$what: the client's output has no line matching '$pattern'"
}

client_did_not_say() {
    local what=$1 pattern=$2
    if grep -q -E -- "$pattern" /tmp/mender.out; then
        problem "$what: the client's output has a line matching '$pattern'"
    fi
}

shown_artifact() {
    run_mender show-artifact >/dev/null 2>&1 || true
    tail -n 1 /tmp/mender.out
}

check_device() {
    local what=$1 image=$2
    expect "$what: record" "$(record)" "$(basename "$image")"
    expect "$what: mtd5 read back" "$(flash_md5 "$(stat -c %s "$image")")" "$(md5_of "$image")"
}

mender_main() {
    local status old good marker_block=100 marker=/tmp/marker marker_md5
    trap 'stopped "$?"' ERR
    load_nandsim 1,1,1,1,1 -
    mkdir -p /tmp/mender-old
    old=$(place_image /tmp/mender-old old)
    flash_image "$old"
    set_record checksum "$old"
    good=$ARTIFACTS/good/$(sed -n 's|.*<checksum>\(.*\)</checksum>.*|\1|p' "$ARTIFACTS/good/manifest.xml")

    echo "=== good"
    install_expecting good "$ARTIFACTS/good.mender" ok
    client_said "good" "mtd-update module: updated \\(status 0\\): updated: $(basename "$good")"
    client_said "good" "Committing immediately"
    client_said "good" "requested a reboot"
    check_device "after good" "$good"
    status=0
    run_mender commit || status=$?
    expect "good: commit status (nothing to commit)" "$status" 2
    expect "good: artifact" "$(shown_artifact)" lane-1

    # A page in the erased range past the image: an erase would take it.
    head -c "$PAGE" /dev/urandom >"$marker"
    marker_md5=$(md5_of "$marker")
    write_page_at_block "$marker_block" "$marker"

    echo "=== mismatch"
    install_expecting mismatch "$ARTIFACTS/mismatch.mender" failure
    client_said "mismatch" "mtd-update module: refused, nothing on the device was touched \\(status 1\\): update file checksum error: "
    client_said "mismatch" "mtd-update module: ArtifactFailure: /dev/mtd5 and its record are left as mtd-update left them"
    check_device "after mismatch" "$good"

    echo "=== untrusted"
    install_expecting untrusted "$ARTIFACTS/untrusted.mender" failure
    client_said "untrusted" "invalid signature: signer: verification failed"
    client_did_not_say "untrusted" "mtd-update module: "
    check_device "after untrusted" "$good"

    echo "=== good again"
    install_expecting "good again" "$ARTIFACTS/good.mender" ok
    client_said "good again" "mtd-update module: already installed, nothing done \\(status 3\\)"
    client_did_not_say "good again" "requested a reboot"
    check_device "after good again" "$good"
    expect "good again: marker page" "$(page_md5_at_block "$marker_block")" "$marker_md5"
    expect "good again: artifact" "$(shown_artifact)" lane-1

    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        return 1
    fi
}

mender_main
