#!/bin/bash
# Runs the installed mtd-update against real flash: inside a qemu guest the
# kernel's NAND simulator provides the updater's partition (/dev/mtd5, as the
# release preset builds it), Debian's mtd-utils erase and write it, and the
# checksum record lives in a redundant U-Boot environment on mtd3 and mtd4
# (libubootenv). The scenarios are in tests/nand/; the row other-partition
# runs a second build, for mtd3 and 1000 eraseblocks.
#
# Needs root: it installs missing Debian packages and creates the guest's
# console node. MTD_UPDATE_BIN=/path/to/mtd-update tests that binary instead
# of building the release preset; MTD_NAND_TIMEOUT bounds the guest (seconds);
# MTD_NAND_ONLY, an extended regular expression, runs only the rows it matches
# (the USB stick rows are usb-sticks and usb-busybox, the signed packages' row
# signed-packages, the mender client's row mender, the other build's other-partition).
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# shellcheck source=scripts/lib/guest.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/guest.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly root
readonly work=$root/build/nand
readonly guest_seconds=${MTD_NAND_TIMEOUT:-2400}
readonly packages=(qemu-system-x86 busybox-static mtd-utils libubootenv-tool cpio xz-utils
    util-linux dosfstools mtools fdisk mender-client mender-artifact)
# In load order: nandsim and what it needs, then the USB sticks' way in.
readonly modules=(
    "${nandsim_modules[@]}"
    # The USB sticks' way in: EHCI, mass storage, SCSI disks and FAT.
    kernel/crypto/crct10dif_common.ko
    kernel/lib/crc-t10dif.ko
    kernel/lib/crc64.ko
    kernel/lib/crc64-rocksoft.ko
    kernel/block/t10-pi.ko
    kernel/drivers/scsi/scsi_common.ko
    kernel/drivers/scsi/scsi_mod.ko
    kernel/drivers/scsi/sd_mod.ko
    kernel/drivers/usb/common/usb-common.ko
    kernel/drivers/usb/core/usbcore.ko
    kernel/drivers/usb/host/ehci-hcd.ko
    kernel/drivers/usb/host/ehci-pci.ko
    kernel/drivers/usb/storage/usb-storage.ko
    kernel/fs/fat/fat.ko
    kernel/fs/fat/vfat.ko
    kernel/fs/nls/nls_cp437.ko
    kernel/fs/nls/nls_ascii.ko
)

say() {
    printf 'test-nand: %s\n' "$*"
}

# Setup failures count as one failed test, so the closing line is always
# there. Everything goes to stdout so that line stays the last one.
fail_setup() {
    say "$*"
    echo "0 passed, 1 failed"
    exit 1
}

# Runs a command with its output in LOG; on failure shows the end of the log
# and stops the lane.
run_logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1 </dev/null; then
        tail -n 30 "$log"
        fail_setup "failed: $* (log: $log)"
    fi
}

build_program() {
    if [ -n "${MTD_UPDATE_BIN:-}" ]; then
        [ -x "$MTD_UPDATE_BIN" ] || fail_setup "MTD_UPDATE_BIN=$MTD_UPDATE_BIN is not executable"
        say "testing the given program $MTD_UPDATE_BIN"
        program=$MTD_UPDATE_BIN
        # The environment scripts still come from this project's install.
        cd "$root"
        run_logged "$work/configure.log" cmake --preset release
        run_logged "$work/install.log" cmake --install build/release --component ubootenv \
            --prefix "$work/prefix"
        install_usb
        install_mender
        return
    fi
    say "building the release preset and installing it into $work/prefix"
    cd "$root"
    run_logged "$work/configure.log" cmake --preset release
    run_logged "$work/build.log" cmake --build --preset release
    run_logged "$work/install.log" cmake --install build/release --prefix "$work/prefix"
    program=$work/prefix/sbin/mtd-update
    [ -x "$program" ] || fail_setup "the install gave no $program"
    install_usb
    install_mender
}

# A board's build for another partition and erase count, as its builder
# configures it, for the row other-partition alone (tests/nand/other_partition.bash).
readonly other_partition=(-DMTD_UPDATE_PARTITION=mtd3 -DMTD_UPDATE_ERASE_BLOCKS=1000)
build_other_partition() {
    other_build=
    [[ other-partition =~ ${MTD_NAND_ONLY:-.} ]] || return 0
    other_build=$work/other-partition
    say "building the release preset for ${other_partition[*]} in $other_build"
    cd "$root"
    run_logged "$work/configure-other.log" cmake --preset release -B "$other_build" \
        "${other_partition[@]}"
    run_logged "$work/build-other.log" cmake --build "$other_build" --target mtd-update
    [ -x "$other_build/tools/mtd-update" ] || fail_setup "the build gave no $other_build/tools/mtd-update"
}

# The USB handler as the package lays it out, under /usr.
install_usb() {
    rm -rf "$work/usb-root"
    DESTDIR=$work/usb-root run_logged "$work/install-usb.log" cmake --install build/release \
        --component usb --prefix /usr
}

# The update module as the package lays it out, under /usr.
install_mender() {
    rm -rf "$work/mender-root"
    DESTDIR=$work/mender-root run_logged "$work/install-mender.log" cmake --install build/release \
        --component mender --prefix /usr
}

download_kernel() {
    local package=$1
    rm -rf "$work/download"
    mkdir -p "$work/download"
    # The sandbox user could not write into the build tree.
    (cd "$work/download" && apt-get -q -o APT::Sandbox::User=root download "$package" </dev/null)
}

extract_kernel() {
    unpack_kernel "$1" "$2" "${modules[@]}" 2>"$work/unpack.log" || fail_setup "$(cat "$work/unpack.log")"
}

all_modules_in() {
    local module
    for module in "${modules[@]}"; do
        [ -f "$1/$(basename "$module")" ] || return 1
    done
}

fetch_kernel() {
    local package
    package=$(kernel_package)
    if [ -z "$package" ]; then
        say "no package lists yet: apt-get update"
        run_logged "$work/apt.log" apt-get "${apt_lock_wait[@]}" update -q
        package=$(kernel_package)
    fi
    [ -n "$package" ] || fail_setup "cannot resolve linux-image-amd64"
    kernel=$work/kernel/$package
    if all_modules_in "$kernel"; then
        say "reusing kernel $package"
        return
    fi
    say "downloading kernel $package"
    if ! download_kernel "$package" >"$work/apt.log" 2>&1; then
        say "download failed, refreshing the package lists"
        # Stale lists name an ABI that has left the archive.
        run_logged "$work/apt.log" apt-get "${apt_lock_wait[@]}" update -q
        package=$(kernel_package)
        kernel=$work/kernel/$package
        run_logged "$work/apt.log" download_kernel "$package"
    fi
    say "unpacking vmlinuz and the MTD modules"
    extract_kernel "$work/download/${package}_"*.deb "$kernel"
    rm -rf "$work/download"
}

install_busybox() {
    local applet
    copy_with_libraries "$guest" /bin/busybox /bin/busybox
    for applet in $(/bin/busybox --list); do
        [ -e "$guest/bin/$applet" ] || ln -s busybox "$guest/bin/$applet"
    done
    ln -s ../../bin/busybox "$guest/usr/bin/env"
}

build_guest() {
    local script tool
    guest=$work/guest
    say "assembling the guest: busybox, bash, mtd-utils, libubootenv, openssl, $program"
    rm -rf "$guest"
    mkdir -p "$guest"/{bin,sbin,usr/bin,usr/sbin,etc,dev,proc,run,sys,tmp,lane/modules}
    install_busybox
    copy_with_libraries "$guest" /bin/bash /bin/bash
    ln -s ../../bin/bash "$guest/usr/bin/bash"
    for tool in flash_erase nandwrite nanddump mtdinfo; do
        copy_with_libraries "$guest" "/usr/sbin/$tool" "/usr/sbin/$tool"
    done
    for tool in fw_printenv fw_setenv; do
        copy_with_libraries "$guest" "/usr/bin/$tool" "/usr/bin/$tool"
    done
    # What verifies the signed packages, with the configuration it reads at
    # every start.
    copy_with_libraries "$guest" /usr/bin/openssl /usr/bin/openssl
    mkdir -p "$guest/usr/lib/ssl"
    cp -L /usr/lib/ssl/openssl.cnf "$guest/usr/lib/ssl/"
    copy_with_libraries "$guest" "$program" /usr/sbin/mtd-update
    # The environment scripts as the project installs them (component ubootenv), alone.
    for script in mtd_dumpxenv2.bash mtd_setxenv2str.bash mtd_unsetxenv2.bash; do
        [ -x "$work/prefix/bin/$script" ] || fail_setup "the install gave no $work/prefix/bin/$script"
        cp -p "$work/prefix/bin/$script" "$guest/usr/bin/"
    done
    cp "$root/tests/nand/fw_env.config" "$root/tests/nand/u-boot-initial-env" "$guest/etc/"
    cp "$root/tests/nand/scenarios.bash" "$root/tests/nand/usb.bash" "$root/tests/nand/signed.bash" \
        "$root/tests/nand/usb-busybox.bash" "$root/tests/nand/mender.bash" \
        "$root/tests/nand/other_partition.bash" \
        "$root/build/release/device_facts.bash" "$guest/lane/"
    cp -r "$work/signed" "$guest/lane/"
    if [ -n "$other_build" ]; then
        copy_with_libraries "$guest" "$other_build/tools/mtd-update" /lane/other/bin/mtd-update
        cp "$other_build/device_facts.bash" "$guest/lane/other/"
    fi
    if [ -n "${MTD_NAND_ONLY:-}" ]; then
        printf '%s\n' "$MTD_NAND_ONLY" >"$guest/lane/only"
    fi
    add_usb_handler
    add_mender_client
    install -m 755 "$root/tests/nand/init" "$guest/init"
    cp "$kernel"/*.ko "$guest/lane/modules/"
    pack_initramfs "$guest" "$work/initrd.cpio"
    say "guest archive: $(du -h "$work/initrd.cpio" | cut -f1)"
}

# The handler with its configuration, the mdev line the package ships as the
# guest's whole mdev.conf, and what the handler needs beyond busybox.
add_usb_handler() {
    local examples=$work/usb-root/usr/share/doc/mtd-update-usb/examples
    cp -a "$work/usb-root/usr/libexec" "$guest/usr/"
    mkdir -p "$guest/etc/default"
    cp "$work/usb-root/etc/default/mtd-update-usb" "$guest/etc/default/"
    grep -v '^#' "$examples/mdev.conf" >"$guest/etc/mdev.conf"
    copy_with_libraries "$guest" /usr/bin/flock /usr/bin/flock
    cp "$work/sticks/image" "$guest/lane/usb-image"
}

# A FAT file system holding FILES (copied to its root) in IMAGE at OFFSET
# bytes, of SIZE KiB.
make_fat() {
    local image=$1 offset=$2 size=$3
    shift 3
    # It warns that the file goes on past SIZE, which it should.
    mkfs.fat --offset $((offset / 512)) "$image" "$size" 2>&1 >/dev/null |
        grep -v '^Warning: block count mismatch' >&2 || true
    [ "$#" -eq 0 ] || mcopy -i "$image@@$offset" "$@" ::/
}

# The three sticks of tests/nand/usb.bash: a package, a file system without
# one, and two partitions, one without a package and one whose image does
# not match its name. The image is whole pages of the guest's chip.
make_sticks() {
    local sticks=$work/sticks digest
    rm -rf "$sticks"
    mkdir -p "$sticks/package" "$sticks/bad"
    head -c $((5 * 16384 + 3 * 512)) /dev/urandom >"$sticks/image"
    digest=$(md5sum <"$sticks/image" | cut -d' ' -f1)
    cp "$sticks/image" "$sticks/package/$digest"
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" >"$sticks/package/manifest.xml"
    # The same image under the name of another content.
    digest=$(printf 'other' | md5sum | cut -d' ' -f1)
    cp "$sticks/image" "$sticks/bad/$digest"
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" >"$sticks/bad/manifest.xml"
    echo "no update here" >"$sticks/notes.txt"

    truncate -s 8M "$sticks/package.img" "$sticks/plain.img" "$sticks/split.img"
    make_fat "$sticks/package.img" 0 8192 "$sticks/package/"*
    make_fat "$sticks/plain.img" 0 8192 "$sticks/notes.txt"
    printf 'label: dos\nstart=2048, size=6144, type=c\nstart=8192, size=6144, type=c\n' |
        sfdisk -q "$sticks/split.img"
    make_fat "$sticks/split.img" $((2048 * 512)) 3072 "$sticks/notes.txt"
    make_fat "$sticks/split.img" $((8192 * 512)) 3072 "$sticks/bad/"*
}

# The stick of tests/nand/usb-busybox.bash: two partitions, each with a
# package of its own. The images are whole pages of the guest's chip.
make_pair_stick() {
    local sticks=$work/sticks part size digest
    truncate -s 8M "$sticks/pair.img"
    printf 'label: dos\nstart=2048, size=6144, type=c\nstart=8192, size=6144, type=c\n' |
        sfdisk -q "$sticks/pair.img"
    for part in 1 2; do
        size=$(((3 + part) * 16384 + part * 512))
        rm -rf "$sticks/pair$part"
        mkdir -p "$sticks/pair$part"
        head -c "$size" /dev/urandom >"$sticks/pair$part/image"
        digest=$(md5sum <"$sticks/pair$part/image" | cut -d' ' -f1)
        mv "$sticks/pair$part/image" "$sticks/pair$part/$digest"
        printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" >"$sticks/pair$part/manifest.xml"
        make_fat "$sticks/pair.img" $(((part * 6144 - 4096) * 512)) 3072 "$sticks/pair$part/"*
    done
}

# The packages of tests/nand/signed.bash and the public key the guest
# trusts, as a vendor signs them: an Ed25519 key pair of their own, the
# manifest's bytes signed by openssl. The private key stays out of the
# guest. The images are whole pages of the guest's chip.
make_signed() {
    local signed=$work/signed key=$work/signing-key.pem
    rm -rf "$signed"
    mkdir -p "$signed/keys"
    openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
    openssl pkey -in "$key" -pubout -out "$signed/keys/lane.pem"
    signed_package "$signed/current" 2 $((5 * 16384 + 3 * 512)) "$key"
    signed_package "$signed/unsigned" 3 $((4 * 16384 + 512)) "$key"
    rm "$signed/unsigned/manifest.xml.sig"
    # The same manifest, with the signature over another one beside it.
    mkdir -p "$signed/forged"
    cp "$signed/unsigned/"* "$signed/forged/"
    cp "$signed/current/manifest.xml.sig" "$signed/forged/"
    signed_package "$signed/rollback" 1 $((3 * 16384 + 5 * 512)) "$key"
    signed_package "$signed/short" 3 $((6 * 1024 * 1024)) "$key"
}

# A package in DIR: SIZE random bytes named by their MD5, as every package's
# image is, and a manifest with their SHA-256 and VERSION, signed by KEY.
signed_package() {
    local dir=$1 version=$2 size=$3 key=$4 md5 sha256
    mkdir -p "$dir"
    head -c "$size" /dev/urandom >"$dir/image"
    md5=$(md5sum <"$dir/image" | cut -d' ' -f1)
    sha256=$(sha256sum <"$dir/image" | cut -d' ' -f1)
    mv "$dir/image" "$dir/$md5"
    printf '<manifest><checksum>%s</checksum><sha256>%s</sha256><version>%s</version></manifest>\n' \
        "$md5" "$sha256" "$version" >"$dir/manifest.xml"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$dir/manifest.xml" -out "$dir/manifest.xml.sig"
}

# Debian's mender client as a device runs it in standalone mode: its state in
# /data/mender (the package's /var/lib/mender links there), the device type,
# the artifact a fresh device runs, the key that verifies artifacts; the
# module and its configuration as mtd-update-mender installs them.
add_mender_client() {
    copy_with_libraries "$guest" /usr/bin/mender /usr/bin/mender
    cp -a "$work/mender-root/usr/share" "$guest/usr/"
    cp "$work/mender-root/etc/default/mtd-update-mender" "$guest/etc/default/"
    mkdir -p "$guest/etc/mender" "$guest/data/mender" "$guest/var/lib"
    ln -s /data/mender "$guest/var/lib/mender"
    echo "device_type=lane-nand" >"$guest/data/mender/device_type"
    echo "artifact_name=lane-0" >"$guest/etc/mender/artifact_info"
    cp "$work/mender/keys/trusted.pub.pem" "$guest/etc/mender/artifact-verify-key.pem"
    printf '{"ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem"}\n' \
        >"$guest/etc/mender/mender.conf"
    mkdir -p "$guest/lane/mender"
    cp -r "$work/mender/good" "$work/mender/"*.mender "$guest/lane/mender/"
}

# The artifacts of tests/nand/mender.bash, as a release engineer makes them
# from an update package: good, signed by the key the guest trusts; mismatch,
# its image under another content's name, signed by it too; untrusted, good's
# package signed by another key. Whole pages of the guest's chip.
make_mender_artifacts() {
    local dir=$work/mender digest name
    rm -rf "$dir"
    mkdir -p "$dir/keys" "$dir/good" "$dir/mismatch"
    for name in trusted other; do
        # mender-artifact 3.9 reads an EC private key in its SEC1 form only.
        openssl ecparam -genkey -name prime256v1 -noout -out "$dir/keys/$name.pem"
        openssl pkey -in "$dir/keys/$name.pem" -pubout -out "$dir/keys/$name.pub.pem"
    done
    head -c $((5 * 16384 + 3 * 512)) /dev/urandom >"$dir/image"
    digest=$(md5sum <"$dir/image" | cut -d' ' -f1)
    cp "$dir/image" "$dir/good/$digest"
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" >"$dir/good/manifest.xml"
    digest=$(printf 'other' | md5sum | cut -d' ' -f1)
    cp "$dir/image" "$dir/mismatch/$digest"
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" >"$dir/mismatch/manifest.xml"
    mender_artifact "$dir/good" lane-1 "$dir/keys/trusted.pem" "$dir/good.mender"
    mender_artifact "$dir/mismatch" lane-2 "$dir/keys/trusted.pem" "$dir/mismatch.mender"
    mender_artifact "$dir/good" lane-3 "$dir/keys/other.pem" "$dir/untrusted.mender"
}

# A module-image artifact of type mtd-update NAME from the package in DIR,
# signed with KEY, into FILE.
mender_artifact() {
    local dir=$1 name=$2 key=$3 file=$4 files=() path
    for path in "$dir"/*; do
        files+=(-f "$path")
    done
    run_logged "$work/mender-artifact.log" mender-artifact write module-image -T mtd-update \
        -n "$name" -t lane-nand -o "$file" -k "$key" "${files[@]}"
}

boot_guest() {
    local status=0
    rm -f "$work/console.log" "$work/verdict.log"
    say "booting the guest (console: $work/console.log, at most ${guest_seconds}s)"
    timeout -k 10 "$guest_seconds" qemu-system-x86_64 \
        -accel tcg -m 512 -smp 1 -nographic -no-reboot -monitor none \
        -kernel "$kernel/vmlinuz" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 panic=-1 rdinit=/init" \
        -device usb-ehci,id=ehci \
        -drive "if=none,id=stick1,format=raw,readonly=on,file=$work/sticks/package.img" \
        -device usb-storage,bus=ehci.0,port=1,drive=stick1 \
        -drive "if=none,id=stick2,format=raw,readonly=on,file=$work/sticks/plain.img" \
        -device usb-storage,bus=ehci.0,port=2,drive=stick2 \
        -drive "if=none,id=stick3,format=raw,readonly=on,file=$work/sticks/split.img" \
        -device usb-storage,bus=ehci.0,port=3,drive=stick3 \
        -drive "if=none,id=stick4,format=raw,readonly=on,file=$work/sticks/pair.img" \
        -device usb-storage,bus=ehci.0,port=4,drive=stick4 \
        -serial "file:$work/console.log" -serial "file:$work/verdict.log" \
        </dev/null >"$work/qemu.log" 2>&1 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        say "the guest did not finish within ${guest_seconds}s"
    elif [ "$status" -ne 0 ]; then
        say "qemu exited with status $status: $(tail -n 3 "$work/qemu.log")"
    fi
}

# Reads the verdict channel: "plan N", "ok NAME", "not ok NAME", "# detail"
# and "done". Rows that never reported count as failed.
report() {
    local line planned=0 passed=0 failed=0 finished=no
    touch "$work/verdict.log"
    while IFS= read -r line; do
        line=${line%$'\r'}
        case $line in
            "plan "*) planned=${line#plan } ;;
            "ok "*) passed=$((passed + 1)); say "passed: ${line#ok }" ;;
            "not ok "*) failed=$((failed + 1)); say "FAILED: ${line#not ok }" ;;
            "# "*) say "    ${line#\# }" ;;
            done) finished=yes ;;
            *) say "guest: $line" ;;
        esac
    done <"$work/verdict.log"
    if [ "$finished" != yes ]; then
        say "the guest stopped before the end; last console lines:"
        tr '\r' '\n' <"$work/console.log" | grep -v '^Erasing .* complete *$' |
            tail -n 25 | cut -c 1-200 || true
        failed=$((failed + (planned > passed + failed ? planned - passed - failed : 1)))
    fi
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

main() {
    [ "$(id -u)" -eq 0 ] || fail_setup "run as root: it installs packages and makes the guest's console node"
    mkdir -p "$work"
    ensure_packages "${packages[@]}"
    build_program
    build_other_partition
    fetch_kernel
    make_sticks
    make_pair_stick
    make_signed
    make_mender_artifacts
    build_guest
    boot_guest
    report
}

main "$@"
