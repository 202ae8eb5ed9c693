# shellcheck shell=bash
# What the qemu guests of the NAND lane (scripts/test-nand.sh) and the peers' benchmark
# (bench/peers.sh) are assembled from: the host's Debian kernel with a few of its modules,
# and host programs copied with the libraries they load. Sourced; defines functions and the
# one list below.

# nandsim and what it needs, in load order; Debian builds them as modules.
# shellcheck disable=SC2034 # used by the scripts that source this one
readonly nandsim_modules=(
    kernel/drivers/mtd/mtd.ko
    kernel/lib/bch.ko
    kernel/drivers/mtd/nand/nandcore.ko
    kernel/drivers/mtd/nand/raw/nand.ko
    kernel/drivers/mtd/nand/raw/nandsim.ko
)

# The kernel package that linux-image-amd64 points at today; the archive keeps only current
# ABI versions, so the name is never written down.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# Unpacks vmlinuz and the MODULES (paths below /lib/modules/VERSION/, as the package holds
# them) from the kernel package DEB into the folder DEST, which then holds vmlinuz and the
# modules by their file names, uncompressed. Only those members: the whole package is
# hundreds of MB. Says what went wrong and returns 1 when a step fails: callers run it after
# `||`, where errexit does not hold.
unpack_kernel() {
    local deb=$1 dest=$2
    shift 2
    local unpack=$dest.unpack members=() names module member
    names=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
    member=$(grep -E '^\./boot/vmlinuz-' <<<"$names" | head -n 1) || {
        echo "no vmlinuz in $deb" >&2
        return 1
    }
    members+=("$member")
    for module in "$@"; do
        member=$(grep -E "/${module//./\\.}(\\.xz)?\$" <<<"$names" | head -n 1) || {
            echo "no $module in $deb" >&2
            return 1
        }
        members+=("$member")
    done
    rm -rf "$unpack" "$dest.part"
    mkdir -p "$unpack" "$dest.part"
    if ! { dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpack" "${members[@]}" &&
        cp "$unpack/${members[0]}" "$dest.part/vmlinuz"; }; then
        echo "cannot unpack $deb" >&2
        return 1
    fi
    for member in "${members[@]:1}"; do
        module=$(basename "${member%.xz}")
        if [ "$member" != "${member%.xz}" ]; then
            # busybox insmod takes plain modules only.
            xz -dc "$unpack/$member" >"$dest.part/$module"
        else
            cp "$unpack/$member" "$dest.part/$module"
        fi || {
            echo "cannot unpack $member from $deb" >&2
            return 1
        }
    done
    rm -rf "$unpack" "$dest"
    mv "$dest.part" "$dest"
}

# Copies the executable SOURCE to TARGET in the guest's tree, the folder GUEST, with the
# libraries ldd names, so that the guest's dynamic loader finds them where the host does.
copy_with_libraries() {
    local guest=$1 source=$2 target=$3 library
    mkdir -p "$guest/$(dirname "$target")"
    cp -L "$source" "$guest/$target"
    for library in $(ldd "$source" 2>/dev/null | grep -o '/[^ ]*' || true); do
        if [ ! -e "$guest/$library" ]; then
            mkdir -p "$guest/$(dirname "$library")"
            cp -L "$library" "$guest/$library"
        fi
    done
}

# Packs the guest's tree GUEST into the initramfs ARCHIVE (newc cpio, everything owned by
# root), with the console node the kernel opens before /init can mount devtmpfs.
pack_initramfs() {
    local guest=$1 archive=$2
    mknod "$guest/dev/console" c 5 1
    (cd "$guest" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$archive"
}
