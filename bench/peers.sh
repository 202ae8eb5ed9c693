#!/bin/bash
# Measures mtd-update beside SWUpdate and RAUC, Debian's packages of them, on
# the same simulated NAND: in one boot of a qemu guest (the host's Debian
# kernel, nandsim, busybox), each tool installs the same random images to
# mtd5 from a package medium of its own, a second virtio disk with an ext4
# file system mounted afresh before each run. Then each meets the same
# faults. The guest's side is bench/peers/guest.bash.
#
# Cost, medians of RUNS runs: wall time, CPU of the run's cgroup (the tool,
# its children and, for RAUC, its service), the cgroup's peak memory, the
# bytes read from the medium (its read sectors), and the bytes each tool
# reads back from mtd5 in one traced run (strace in the guest).
#
# Faults, 16 MiB image: a page that fails to program (nandsim weakpages), the
# package changed on the medium once the tool writes (so after it verified
# it), the medium detached through the qemu monitor while the tool writes,
# and an image longer than its partition. For each: the exit status, the
# first line that says what went wrong, what mtd5 holds, and what the next
# run with the package as made does.
#
# Prints the tables and writes them to build/peers/peers.md, draws the cost
# part with gnuplot into bench/peers.svg. A benchmark: it passes or fails on
# no figure. Runs as root; installs what is missing. PEERS_RUNS (5) runs of
# each, PEERS_SIZES ("16 64", MiB), PEERS_FAULTS (all four: weak-page changed
# pulled too-long, or "" for none); PEERS_ACCEL forces kvm or tcg; PEERS_TIMEOUT
# bounds the guest (seconds, 5400).
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
# shellcheck source=scripts/lib/guest.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/guest.sh"

readonly root=$project_root
readonly work=$root/build/peers
readonly bench=$root/bench/peers
readonly runs=${PEERS_RUNS:-5}
read -r -a sizes <<<"${PEERS_SIZES:-16 64}"
read -r -a faults <<<"${PEERS_FAULTS-weak-page changed pulled too-long}"
readonly tools=(mtd-update mtd-update-signed swupdate rauc)
readonly guest_seconds=${PEERS_TIMEOUT:-5400}
readonly packages=(qemu-system-x86 busybox-static mtd-utils libubootenv-tool cpio openssl
    swupdate rauc rauc-service dbus squashfs-tools strace e2fsprogs gnuplot-nox python3)
# In load order: nandsim and what it needs, the medium's virtio disk and
# ext4, RAUC's loop device and squashfs.
readonly modules=(
    "${nandsim_modules[@]}"
    kernel/drivers/virtio/virtio_ring.ko
    kernel/drivers/virtio/virtio.ko
    kernel/drivers/virtio/virtio_pci_legacy_dev.ko
    kernel/drivers/virtio/virtio_pci_modern_dev.ko
    kernel/drivers/virtio/virtio_pci.ko
    kernel/drivers/block/virtio_blk.ko
    kernel/lib/crc16.ko
    kernel/fs/mbcache.ko
    kernel/fs/jbd2/jbd2.ko
    kernel/crypto/crc32c_generic.ko
    kernel/fs/ext4/ext4.ko
    kernel/drivers/block/loop.ko
    kernel/fs/squashfs/squashfs.ko
)

# vmlinuz and the modules, unpacked once into build/peers/kernel/PACKAGE.
fetch_kernel() {
    local package
    package=$(kernel_package)
    [ -n "$package" ] || die "cannot resolve linux-image-amd64 (apt-get update?)"
    kernel=$work/kernel/$package
    [ -f "$kernel/squashfs.ko" ] && return 0
    say "downloading and unpacking $package"
    rm -rf "$work/download"
    mkdir -p "$work/download"
    (cd "$work/download" && apt-get -q -o APT::Sandbox::User=root download "$package" </dev/null) >/dev/null
    unpack_kernel "$work/download/${package}_"*.deb "$kernel" "${modules[@]}" || die "cannot unpack $package"
    rm -rf "$work/download"
}

build_program() {
    say "building the release preset into $work/prefix"
    cd "$root"
    cmake --preset release >"$work/configure.log" 2>&1 || die "configure failed: $work/configure.log"
    cmake --build --preset release >"$work/build.log" 2>&1 || die "build failed: $work/build.log"
    rm -rf "$work/prefix"
    cmake --install build/release --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
        die "install failed: $work/install.log"
    # shellcheck source=/dev/null
    ERASE_BLOCKS=$(source build/release/device_facts.bash && echo "$ERASE_BLOCKS")
    commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
}

# The keys: Ed25519 for mtd-update's signed packages; an RSA 3072 key and its
# self-signed certificate for the CMS signatures SWUpdate and RAUC verify.
make_keys() {
    local keys=$work/keys
    rm -rf "$keys"
    mkdir -p "$keys"
    openssl genpkey -algorithm ed25519 -out "$keys/ed25519.pem" 2>/dev/null
    openssl pkey -in "$keys/ed25519.pem" -pubout -out "$keys/peers.pem"
    openssl req -x509 -newkey rsa:3072 -nodes -keyout "$keys/rsa.pem" -out "$keys/cert.pem" \
        -days 3650 -subj "/CN=peers bench" -addext "keyUsage=digitalSignature" \
        -addext "extendedKeyUsage=emailProtection,codeSigning" 2>/dev/null
}

# Where the first 4 KiB of IMAGE start in FILE.
offset_in() {
    python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
print(data.find(open(sys.argv[2], "rb").read(4096)))' "$2" "$1"
}

# An SWUpdate package: the signed sw-description naming the image with its
# SHA-256 for the flash handler, as a cpio archive. The handler refuses to
# stream to raw NAND ("Raw NAND not streamable" with installed-directly), so
# SWUpdate copies the image to a temporary file first.
make_swu() {
    local image=$1 out=$2 dir sha
    dir=$(mktemp -d "$work/swu.XXXXXX")
    sha=$(sha256sum <"$image" | cut -d' ' -f1)
    cp "$image" "$dir/image"
    sed -e "s/@SHA256@/$sha/" "$bench/sw-description.in" >"$dir/sw-description"
    openssl cms -sign -in "$dir/sw-description" -out "$dir/sw-description.sig" \
        -signer "$work/keys/cert.pem" -inkey "$work/keys/rsa.pem" -outform DER -nosmimecap -binary
    (cd "$dir" && printf '%s\n' sw-description sw-description.sig image | cpio -o -H crc --quiet) >"$out"
    rm -rf "$dir"
}

make_rauc_bundle() {
    local image=$1 out=$2 dir
    dir=$(mktemp -d "$work/rauc.XXXXXX")
    cp "$image" "$dir/image.img"
    cp "$bench/manifest.raucm" "$dir/"
    rm -f "$out"
    rauc bundle --cert="$work/keys/cert.pem" --key="$work/keys/rsa.pem" "$dir" "$out" \
        >"$work/rauc-bundle.log" 2>&1 || die "rauc bundle failed: $work/rauc-bundle.log"
    rm -rf "$dir"
}

# The medium: for each size, a random image and each tool's package of it,
# in an ext4 file system of their own. Writes the images' offsets in the
# 16 MiB packages for the guest's changing-package fault.
make_medium() {
    local files=$work/medium-files mib image total
    say "making the images and packages: ${sizes[*]} MiB"
    rm -rf "$files"
    mkdir -p "$files/images"
    : >"$work/offsets"
    for mib in "${sizes[@]}" 16; do
        image=$files/images/image-$mib
        [ ! -e "$image" ] || continue
        head -c $((mib << 20)) /dev/urandom >"$image"
        "$work/prefix/bin/mtd-update-pack" --page-size 2048 --erase-size 131072 "$image" \
            "$files/mtd-update-$mib" >/dev/null
        "$work/prefix/bin/mtd-update-pack" --page-size 2048 --erase-size 131072 --version 2 \
            --sign "$work/keys/ed25519.pem" "$image" "$files/mtd-update-signed-$mib" >/dev/null
        make_swu "$image" "$files/swupdate-$mib.swu"
        make_rauc_bundle "$image" "$files/rauc-$mib.raucb"
    done
    image=$files/images/image-16
    printf 'swupdate %s\nrauc %s\n' \
        "$(offset_in "$files/swupdate-16.swu" "$image")" \
        "$(offset_in "$files/rauc-16.raucb" "$image")" >"$work/offsets"
    total=$(du -sm "$files" | cut -f1)
    rm -f "$work/medium.img"
    truncate -s $(((total + 16 * 6) * 13 / 10 + 64))M "$work/medium.img"
    mkfs.ext4 -q -L peers -d "$files" "$work/medium.img"
    rm -rf "$files"
}

build_guest() {
    local tool applet
    guest=$work/guest
    say "assembling the guest"
    rm -rf "$guest"
    mkdir -p "$guest"/{bin,sbin,usr/bin,usr/sbin,etc,dev,proc,run,sys,tmp,bench/modules,bench/keys}
    copy_with_libraries "$guest" /bin/busybox /bin/busybox
    for applet in $(/bin/busybox --list); do
        [ -e "$guest/bin/$applet" ] || ln -s busybox "$guest/bin/$applet"
    done
    copy_with_libraries "$guest" /bin/bash /bin/bash
    for tool in /usr/sbin/flash_erase /usr/sbin/nandwrite /usr/sbin/nanddump /usr/sbin/mtdinfo \
        /usr/bin/fw_printenv /usr/bin/fw_setenv /usr/bin/openssl /usr/bin/swupdate /usr/bin/rauc \
        /usr/bin/dbus-daemon /usr/bin/dbus-send /usr/bin/strace /usr/bin/dd /usr/bin/cmp \
        /usr/bin/mount /usr/bin/umount /usr/sbin/losetup /usr/bin/timeout; do
        copy_with_libraries "$guest" "$tool" "$tool"
    done
    mkdir -p "$guest/usr/lib/ssl" "$guest/etc/rauc"
    cp -L /usr/lib/ssl/openssl.cnf "$guest/usr/lib/ssl/"
    copy_with_libraries "$guest" "$work/prefix/sbin/mtd-update" /usr/sbin/mtd-update
    cp -p "$work/prefix/bin/"mtd_*.bash "$guest/usr/bin/"
    cp "$bench/fw_env.config" "$guest/etc/"
    cp "$root/tests/nand/u-boot-initial-env" "$guest/etc/"
    cp "$bench/system.conf" "$guest/etc/rauc/"
    printf 'root:x:0:0:root:/:/bin/sh\n' >"$guest/etc/passwd"
    printf 'root:x:0:\n' >"$guest/etc/group"
    # The board and revision SWUpdate compares with a package's hardware-compatibility.
    echo "peers 1.0" >"$guest/etc/hwrevision"
    cp "$bench/guest.bash" "$bench/dbus-system.conf" "$bench/rauc-bootloader.sh" "$work/offsets" \
        "$guest/bench/"
    cp "$work/keys/peers.pem" "$work/keys/cert.pem" "$guest/bench/keys/"
    head -c 1048576 /dev/urandom >"$guest/bench/old-image"
    {
        echo "readonly ERASE_BLOCKS=$ERASE_BLOCKS RUNS=$runs"
        echo "readonly SIZES=(${sizes[*]}) TOOLS=(${tools[*]}) FAULTS=(${faults[*]})"
    } >"$guest/bench/plan.bash"
    install -m 755 "$bench/init" "$guest/init"
    cp "$kernel"/*.ko "$guest/bench/modules/"
    pack_initramfs "$guest" "$work/initrd.cpio"
    say "guest archive: $(du -h "$work/initrd.cpio" | cut -f1)"
}

# kvm where the guest's kernel boots with it, tcg otherwise: on a nested
# virtual machine /dev/kvm can open while the kernel hangs before its first
# line. The probe boots the kernel alone until its panic for want of a root.
choose_accel() {
    accel=${PEERS_ACCEL:-}
    [ -z "$accel" ] || { say "accelerator: $accel (PEERS_ACCEL)"; return 0; }
    accel=tcg
    if [ -w /dev/kvm ]; then
        rm -f "$work/kvm-probe.log"
        timeout 20 qemu-system-x86_64 -accel kvm -m 512 -nographic -no-reboot -monitor none \
            -kernel "$kernel/vmlinuz" -append "console=ttyS0 panic=-1" \
            -serial "file:$work/kvm-probe.log" </dev/null >"$work/kvm-probe-qemu.log" 2>&1 || true
        if grep -aq 'Linux version' "$work/kvm-probe.log" 2>/dev/null; then
            accel=kvm
        else
            say "the kernel does not boot under kvm (within 20 s; $work/kvm-probe.log): tcg"
        fi
    fi
    say "accelerator: $accel"
}

# Carries out the guest's monitor requests (its third serial port, a file)
# on the monitor's TCP port, until killed: one process, so one kill ends it.
serve_monitor() {
    local port=$1 done_lines=0 line
    local -a lines
    while sleep 0.1; do
        mapfile -t lines < <(tr -d '\r' <"$work/requests.log" | tail -n +$((done_lines + 1)))
        for line in "${lines[@]}"; do
            done_lines=$((done_lines + 1))
            [ -n "$line" ] || continue
            echo "monitor: $line" >>"$work/monitor.log"
            exec 5<>"/dev/tcp/127.0.0.1/$port"
            printf '%s\n' "$line" >&5
            sleep 0.5
            exec 5>&-
        done
    done
}

boot_guest() {
    local port status=0 server
    rm -f "$work/console.log" "$work/figures.log" "$work/requests.log" "$work/monitor.log"
    : >"$work/requests.log"
    port=$((20000 + RANDOM % 20000))
    serve_monitor "$port" &
    server=$!
    say "booting the guest ($accel; console: $work/console.log, at most ${guest_seconds}s)"
    timeout -k 10 "$guest_seconds" qemu-system-x86_64 \
        -accel "$accel" -m 2048 -smp 1 -nographic -no-reboot \
        -monitor "tcp:127.0.0.1:$port,server=on,wait=off" \
        -kernel "$kernel/vmlinuz" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 panic=-1 rdinit=/init rauc.slot=B" \
        -blockdev "driver=file,filename=$work/medium.img,node-name=peers-medium-file" \
        -blockdev "driver=raw,file=peers-medium-file,node-name=peers-medium" \
        -device virtio-blk-pci,drive=peers-medium,id=peers-medium-device,serial=peers-medium \
        -serial "file:$work/console.log" -serial "file:$work/figures.log" \
        -serial "file:$work/requests.log" \
        </dev/null >"$work/qemu.log" 2>&1 || status=$?
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    [ "$status" -eq 0 ] || say "qemu exited with status $status: $(tail -n 3 "$work/qemu.log")"
    grep -q '^done' "$work/figures.log" ||
        say "the guest stopped before the end; console: $work/console.log"
}

# The median of the numbers on standard input.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Field FIELD of TOOL's successful cost lines for MIB.
figures_of() {
    local tool=$1 mib=$2 field=$3
    tr -d '\r' <"$work/figures.log" |
        awk -v t="$tool" -v m="$mib" -v f="$field" '$1 == "cost" && $2 == t && $3 == m && $5 == 0 { print $f }'
}

readback_of() {
    tr -d '\r' <"$work/figures.log" | awk -v t="$1" '$1 == "readback" && $2 == t { print $3 }'
}

# The cost table in Markdown and the chart's data, one row per tool and size.
cost_table() {
    local tool mib wall user system peak read ok failed back
    echo "| tool | image | runs ok | wall (s) | CPU user+sys (s) | peak memory (MiB) | medium read (MiB) | mtd5 read back (MiB, traced 16 MiB run) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    : >"$work/cost.dat"
    for tool in "${tools[@]}"; do
        for mib in "${sizes[@]}"; do
            ok=$(figures_of "$tool" "$mib" 6 | wc -l)
            failed=$(tr -d '\r' <"$work/figures.log" |
                awk -v t="$tool" -v m="$mib" '$1 == "cost" && $2 == t && $3 == m && $5 != 0' | wc -l)
            wall=$(figures_of "$tool" "$mib" 6 | median)
            user=$(figures_of "$tool" "$mib" 7 | median)
            system=$(figures_of "$tool" "$mib" 8 | median)
            peak=$(figures_of "$tool" "$mib" 9 | median)
            read=$(figures_of "$tool" "$mib" 10 | median)
            back=$(readback_of "$tool")
            if [ "$ok" -eq 0 ]; then
                echo "| $tool | $mib MiB | 0 of $((ok + failed)) | - | - | - | - | - |"
                continue
            fi
            # CPU is the median of each run's user + system.
            local cpu
            cpu=$(tr -d '\r' <"$work/figures.log" |
                awk -v t="$tool" -v m="$mib" '$1 == "cost" && $2 == t && $3 == m && $5 == 0 { print $7 + $8 }' |
                median)
            awk -v t="$tool" -v m="$mib" -v ok="$ok" -v n="$((ok + failed))" -v w="$wall" -v c="$cpu" \
                -v u="$user" -v s="$system" -v p="$peak" -v r="$read" -v b="${back:--}" 'BEGIN {
                    back = (b == "-") ? "-" : sprintf("%.1f", b / 1048576)
                    printf "| %s | %s MiB | %d of %d | %.2f | %.2f (%.2f+%.2f) | %.1f | %.1f | %s |\n",
                        t, m, ok, n, w / 1e6, c / 1e6, u / 1e6, s / 1e6, p / 1048576, r / 1048576, back
                }'
            awk -v t="$tool" -v m="$mib" -v w="$wall" -v c="$cpu" -v p="$peak" -v r="$read" 'BEGIN {
                    printf "\"%s %s MiB\" %.3f %.3f %.1f %.1f\n", t, m, w / 1e6, c / 1e6, p / 1048576, r / 1048576
                }' >>"$work/cost.dat"
        done
    done
}

fault_table() {
    echo "| fault | tool | exit | first line on trouble | verdict line | mtd5 afterwards | next run with the package as made |"
    echo "|---|---|---:|---|---|---|---|"
    tr -d '\r' <"$work/figures.log" | awk '$1 == "fault" {
        sub(/^fault /, ""); split($0, p, "|"); split(p[1], h, " ")
        # Double backticks: the tools quote paths with backticks.
        printf "| %s | %s | %s | `` %s `` | `` %s `` | %s | %s |\n", h[1], h[2], h[3], p[2], p[3], p[4], p[5]
    }'
}

draw_chart() {
    [ -s "$work/cost.dat" ] || return 0
    gnuplot -e "data='$work/cost.dat'; out='$root/bench/peers.svg'; subtitle='$(date -u +%F), $commit, $accel'" \
        "$bench/chart.gnuplot"
    say "chart: bench/peers.svg"
}

report() {
    {
        echo "Measured $(date -u +%F) on $commit; $(nproc) cores, $(awk '/MemTotal/ { printf "%d GiB", $2 / 1048576 + 0.5 }' /proc/meminfo)," \
            "$(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); qemu -accel $accel, guest kernel ${kernel##*/}."
        echo
        cost_table
        echo
        fault_table
    } >"$work/peers.md"
    cat "$work/peers.md"
    draw_chart
}

main() {
    [ "$(id -u)" -eq 0 ] || die "run as root: it installs packages and makes the guest's console node"
    mkdir -p "$work"
    ensure_packages "${packages[@]}"
    build_program
    fetch_kernel
    make_keys
    make_medium
    build_guest
    choose_accel
    boot_guest
    report
}

main "$@"
