#!/bin/bash
# Runs inside the test guest as root, verdict channel on fd 3. Each row of
# SCENARIOS brings the simulated NAND chip and the environment stored on it
# into a known state, runs the installed mtd-update in a package folder, then
# compares the updater's own lines, the checksum record as fw_printenv reads
# it back from flash, and /dev/mtd5 as nanddump reads it back.
set -eEuo pipefail
shopt -s inherit_errexit

readonly BLOCK=131072 PAGE=2048
# The updater erases this many blocks from the start of /dev/mtd5, whatever
# the partition's size.
readonly ERASE_BLOCKS=1784
# 256 MiB, 2 KiB pages, 128 KiB erase blocks.
readonly CHIP_ID=0x20,0xaa,0x00,0x15
# Both sizes end inside a block, so block and page boundaries are crossed;
# the old image is the one already on the device before the update.
readonly OLD_SIZE=$((3 * BLOCK + 5 * PAGE))
readonly NEW_SIZE=$((5 * BLOCK + 3 * PAGE))
readonly ENV_ARGS=(-c /etc/fw_env.config -f /etc/u-boot-initial-env)
readonly PKG_ROOT=/tmp/pkg
readonly UPDATER_SECONDS=60

# Columns: name, nandsim parts, factory bad blocks (chip-wide numbers; mtd5
# starts at block 5), state before the run, environment copy lost before the
# run, image in the package, expected message, record afterwards, first
# bytes of mtd5 afterwards, and the last block the updater's erase reaches.
SCENARIOS=(
  "fresh-device       1,1,1,1,1       -    blank    -     good       none     new   new     erased"
  "replaces-old       1,1,1,1,1       -    old      -     good       none     new   new     erased"
  "second-run         1,1,1,1,1       -    updated  -     good       already  new   new     kept"
  "checksum-mismatch  1,1,1,1,1       -    old      -     corrupt    checksum old   old     kept"
  "unaligned-image    1,1,1,1,1       -    old      -     unaligned  write    none  erased  erased"
  "image-too-large    1,1,1,1,1,1784  -    old      -     oversize   write    none  erased  erased"
  "small-partition    1,1,1,1,1,100   -    old      -     good       write    none  erased  erased"
  "no-mtd5            1,1,1,1         -    old      -     good       write    none  absent  absent"
  "bad-blocks         1,1,1,1,1       6,8  old      -     good       none     new   new     erased"
  "env-copy-1-lost    1,1,1,1,1       -    updated  mtd3  good       already  new   new     kept"
  "env-copy-2-lost    1,1,1,1,1       -    updated  mtd4  good       already  new   new     kept"
)

problems=()

problem() {
    problems+=("$*")
}

# Records a mismatch unless ACTUAL equals WANTED; several lines are shown
# one under the other.
expect() {
    local what=$1 actual=$2 wanted=$3
    if [ "$actual" = "$wanted" ]; then
        return
    fi
    case $actual$wanted in
        *$'\n'*) problem "$what: got"$'\n'"$actual"$'\n'"... wanted"$'\n'"$wanted" ;;
        *) problem "$what: got '$actual', wanted '$wanted'" ;;
    esac
}

# Prints the problems found so far on the verdict channel and the console.
report_problems() {
    printf '%s\n' "${problems[@]}" | sed 's/^/# /' >&3
    printf '%s\n' "${problems[@]}" | sed 's/^/problem: /'
}

md5_of() {
    md5sum "$1" | cut -d' ' -f1
}

erased_md5() {
    head -c "$1" /dev/zero | tr '\000' '\377' | md5sum | cut -d' ' -f1
}

# Polls COMMAND for up to ten seconds.
wait_for() {
    local what=$1 tries=100
    shift
    until "$@"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "timed out waiting for $what"
            return 1
        fi
        sleep 0.1
    done
}

no_mtd_nodes() {
    ! ls /dev/mtd[0-9]* >/dev/null 2>&1
}

all_mtd_nodes() {
    local dev _
    while IFS=: read -r dev _; do
        case $dev in
            mtd*) [ -c "/dev/$dev" ] || return 1 ;;
        esac
    done </proc/mtd
}

# A fresh chip for each scenario: nandsim keeps its contents in RAM, so a
# reload starts from an all-erased chip with the requested partitions.
load_nandsim() {
    local parts=$1 bad=$2
    local args=("id_bytes=$CHIP_ID" "parts=$parts")
    if grep -q '^nandsim ' /proc/modules; then
        rmmod nandsim
    fi
    wait_for "old MTD nodes to go" no_mtd_nodes
    if [ "$bad" != - ]; then
        args+=("badblocks=$bad")
    fi
    insmod /lane/modules/nandsim.ko "${args[@]}"
    wait_for "MTD nodes" all_mtd_nodes
}

partition_blocks() {
    echo $(($(cat /sys/class/mtd/mtd5/size) / BLOCK))
}

# Writes an image of KIND into DIR, named after its MD5 as a package's image
# must be, and prints its path.
place_image() {
    local dir=$1 kind=$2 staging=$1/image.part sum
    case $kind in
        old) head -c "$OLD_SIZE" /dev/urandom >"$staging" ;;
        good | corrupt) head -c "$NEW_SIZE" /dev/urandom >"$staging" ;;
        unaligned) head -c $((NEW_SIZE + 100)) /dev/urandom >"$staging" ;;
        # Sparse, so the guest's memory holds none of it.
        oversize) truncate -s $(($(partition_blocks) * BLOCK + PAGE)) "$staging" ;;
        *) echo "unknown image kind $kind" >&2; return 1 ;;
    esac
    sum=$(md5_of "$staging")
    if [ "$kind" = corrupt ]; then
        # Damaged after it was named, as by a broken transfer.
        dd if=/dev/zero of="$staging" bs="$PAGE" count=1 conv=notrunc 2>/dev/null
    fi
    mv "$staging" "$dir/$sum"
    echo "$dir/$sum"
}

record() {
    local env
    if ! env=$(fw_printenv "${ENV_ARGS[@]}" 2>&1); then
        echo "unreadable environment: $env"
        return
    fi
    sed -n 's/^checksum=//p' <<<"$env"
}

set_record() {
    fw_setenv "${ENV_ARGS[@]}" "$@" >/dev/null
}

# MD5 of the first LENGTH bytes of mtd5 as a reader sees them: bad blocks
# are skipped, as nandwrite skipped them.
flash_md5() {
    local length=$1
    nanddump -q --bb=skipbad -l $(((length + PAGE - 1) / PAGE * PAGE)) \
        -f /tmp/readback /dev/mtd5 2>/dev/null
    head -c "$length" /tmp/readback | md5sum | cut -d' ' -f1
}

page_md5_at_block() {
    nanddump -q -s $(($1 * BLOCK)) -l "$PAGE" -f /tmp/page /dev/mtd5 2>/dev/null
    md5_of /tmp/page
}

write_page_at_block() {
    nandwrite -q -s $(($1 * BLOCK)) /dev/mtd5 "$2"
}

flash_image() {
    flash_erase -q /dev/mtd5 0 0
    nandwrite -q /dev/mtd5 "$1"
}

# The flash tools share the updater's stdout. The progress line of
# flash_erase is redrawn with carriage returns and has no newline when the
# erase fails, so the updater's next line follows it on the same line.
without_progress() {
    tr '\r' '\n' |
        sed -E 's/^Erasing [0-9]+ Kibyte @ [0-9a-f]+ -- +[0-9]+ % complete *//' |
        grep -v '^$' || true
}

updater_lines() {
    without_progress <"$1" | grep -E '^get_mtd_firmware_checksum\(|!!!' || true
}

expected_lines() {
    local recorded=$1 message=$2 text
    printf 'get_mtd_firmware_checksum(%s)\n' "$recorded"
    case $message in
        none) return ;;
        already) text='firmware had already update!!!' ;;
        checksum) text='update file checksum error!!!' ;;
        write) text='write new firware error!!!' ;;
    esac
    printf '%s\n' "$text" "$text" "$text" "$text" "$text"
}

# Runs the updater in DIR; its output goes to files beside the package.
run_updater() {
    local dir=$1 status=0
    (cd "$dir" && timeout "$UPDATER_SECONDS" mtd-update) \
        >"$dir/stdout.$2" 2>"$dir/stderr.$2" || status=$?
    echo "--- updater run $2 in $dir: status $status, stdout:"
    without_progress <"$dir/stdout.$2"
    echo "--- stderr:"
    cat "$dir/stderr.$2"
    return "$status"
}

# Checks one run's status and lines against what the row expects.
check_run() {
    local dir=$1 run=$2 recorded=$3 message=$4 status=0
    run_updater "$dir" "$run" || status=$?
    expect "$run run exit status" "$status" 0
    expect "$run run lines" "$(updater_lines "$dir/stdout.$run")" \
        "$(expected_lines "$recorded" "$message")"
}

# Both environment copies must hold the record before one is lost, which a
# later write of any variable brings about: each write goes to the older copy.
lose_env_copy() {
    local copy=$1
    set_record bootcount 1
    flash_erase -q "/dev/$copy" 0 0
}

surviving_copy_holds() {
    local lost=$1 path=$2 survivor=mtd3
    [ "$lost" = mtd4 ] || survivor=mtd4
    nanddump -q -f /tmp/envcopy "/dev/$survivor" 2>/dev/null
    tr '\000' '\n' </tmp/envcopy >/tmp/envcopy.txt
    if ! grep -qxF "checksum=$path" /tmp/envcopy.txt; then
        problem "$survivor does not hold checksum=$path"
    fi
}

# Names a read-back MD5 after the first of the LABEL MD5 pairs it matches.
name_of() {
    local md5=$1
    shift
    while [ "$#" -ge 2 ]; do
        if [ "$md5" = "$2" ]; then
            echo "$1"
            return
        fi
        shift 2
    done
    echo "other data (md5 $md5)"
}

# WANT: new or old (that image at the start of mtd5), erased (where the old
# image was, nothing is left) or absent (no mtd5 at all).
check_flash() {
    local want=$1 old=$2 new=$3 length=$OLD_SIZE
    if [ "$want" = absent ]; then
        [ ! -e /dev/mtd5 ] || problem "/dev/mtd5 exists"
        return
    fi
    [ "$want" != new ] || length=$NEW_SIZE
    expect "mtd5 read back" "$(name_of "$(flash_md5 "$length")" \
        new "$(basename "$new")" old "$(basename "$old")" erased "$(erased_md5 "$length")")" "$want"
}

# WANT: kept (the marker page is still there), erased or absent.
check_page() {
    local what=$1 block=$2 want=$3 marker=$4
    [ "$want" != absent ] || return 0
    expect "$what (block $block)" "$(name_of "$(page_md5_at_block "$block")" \
        kept "$(md5_of "$marker")" erased "$(erased_md5 "$PAGE")")" "$want"
}

# Writes the package: an old image the device held before, the image of
# KIND and a manifest naming it. Sets old and new to the images' paths.
prepare_package() {
    local dir=$1 kind=$2
    mkdir -p "$dir/old"
    old=$(place_image "$dir/old" old)
    new=$(place_image "$dir" "$kind")
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$new" >"$dir/manifest.xml"
}

# STATE: blank (erased chip, no environment), old (old image flashed and
# recorded) or updated (old, then one run of the updater with this package).
# Sets before to the record the updater will find.
prepare_state() {
    local dir=$1 state=$2
    before=
    if [ "$state" = blank ]; then
        return
    fi
    if [ -e /dev/mtd5 ]; then
        flash_image "$old"
    fi
    set_record checksum "$old"
    before=$old
    if [ "$state" = updated ]; then
        check_run "$dir" first "$old" none
        expect "record after the first run" "$(record)" "$new"
        before=$new
    fi
}

# Marker pages: one in the last block the updater's erase reaches and, where
# the partition goes on, one in the first block past it. The first shows the
# erase ran to its end, the second that it went no further. Sets last and
# beyond to their blocks, -1 where there is none.
place_markers() {
    local blocks
    last=-1 beyond=-1
    [ -e /dev/mtd5 ] || return 0
    blocks=$(partition_blocks)
    head -c "$PAGE" /dev/urandom >"$marker"
    last=$((blocks < ERASE_BLOCKS ? blocks - 1 : ERASE_BLOCKS - 1))
    write_page_at_block "$last" "$marker"
    if [ "$blocks" -gt "$ERASE_BLOCKS" ]; then
        beyond=$ERASE_BLOCKS
        write_page_at_block "$beyond" "$marker"
    fi
}

check_record() {
    case $1 in
        new) expect "record" "$(record)" "$new" ;;
        old) expect "record" "$(record)" "$old" ;;
        none) expect "record" "$(record)" "" ;;
    esac
}

check_markers() {
    local want=$1
    if [ "$last" -ge 0 ]; then
        check_page "marker in the erase's last block" "$last" "$want" "$marker"
    elif [ "$want" != absent ]; then
        problem "no mtd5 to check the erase on"
    fi
    if [ "$beyond" -ge 0 ]; then
        check_page "marker past the erased range" "$beyond" kept "$marker"
    fi
}

run_scenario() {
    local name parts bad state lost kind message record_after flash_after last_after
    read -r name parts bad state lost kind message record_after flash_after last_after <<<"$1"
    local dir=$PKG_ROOT/$name old new before last beyond marker=/tmp/marker

    echo "=== $name"
    load_nandsim "$parts" "$bad"
    prepare_package "$dir" "$kind"
    prepare_state "$dir" "$state"
    if [ "$lost" != - ]; then
        lose_env_copy "$lost"
    fi
    place_markers

    check_run "$dir" main "$before" "$message"
    check_record "$record_after"
    check_flash "$flash_after" "$old" "$new"
    check_markers "$last_after"
    if [ "$lost" != - ]; then
        surviving_copy_holds "$lost" "$new"
    fi

    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        reported=1
        return 1
    fi
}

# A setup step that fails ends its row; say which one on the verdict channel.
stopped() {
    local status=$1
    if [ -z "${reported:-}" ]; then
        echo "# stopped with status $status at: $BASH_COMMAND" >&3
        echo "stopped with status $status at: $BASH_COMMAND"
        reported=1
    fi
}

# The lane is only worth something if the flash tools on PATH are the real
# mtd-utils ones and the environment tools are libubootenv's.
check_real_tools() {
    local tool
    for tool in flash_erase nandwrite nanddump; do
        case $("$tool" --version 2>&1) in
            *mtd-utils*) ;;
            *) problem "$tool on PATH is not from mtd-utils" ;;
        esac
    done
    for tool in fw_printenv fw_setenv; do
        case $("$tool" -V 2>&1) in
            *[0-9].[0-9]*) ;;
            *) problem "$tool on PATH does not report a version" ;;
        esac
    done
    if [ -L "$(command -v nandwrite)" ]; then
        problem "nandwrite is a link, probably to busybox"
    fi
    if [ "${#problems[@]}" -gt 0 ]; then
        report_problems
        return 1
    fi
}

verdict() {
    local name=$1
    shift
    if "$@"; then
        echo "ok $name" >&3
    else
        echo "not ok $name" >&3
    fi
}

main() {
    local row
    if [ "${1:-}" = row ]; then
        trap 'stopped "$?"' ERR
        run_scenario "$2"
        return
    fi
    echo "plan $((${#SCENARIOS[@]} + 1))" >&3
    verdict real-tools check_real_tools
    for row in "${SCENARIOS[@]}"; do
        # A process per row: errexit holds inside it (it would not in a
        # subshell tested by if), a failed setup step ends that row alone,
        # and its list of problems starts empty.
        verdict "${row%% *}" bash "${BASH_SOURCE[0]}" row "$row"
    done
    echo "done" >&3
}

main "$@"
