#!/bin/bash
# Runs inside the test guest as root, verdict channel on fd 3. Each row of
# SCENARIOS loads the simulated NAND chip with its faults, brings the chip
# and the environment stored on it into a known state, runs the installed
# mtd-update in a package folder, then compares the updater's own lines and
# stderr reason, the checksum record as fw_printenv reads it back from
# flash, and the updater's partition as nanddump reads it back; then it runs
# the same package again, as a device retries, and compares once more.
set -eEuo pipefail
shopt -s inherit_errexit

readonly BLOCK=16384 PAGE=512
# PARTITION and ERASE_BLOCKS, from the build under test. The table's layouts
# make the updater's partition the sixth, mtd5, as the default build has it.
# shellcheck source=/dev/null
source /lane/device_facts.bash
# 32 MiB: 2048 blocks of 16 KiB, 512-byte pages. Small blocks keep an image
# that fills the erased range at 28 MiB, which the guest holds in memory.
readonly CHIP_ID=0x20,0x75
# Where mtd5 starts on the chip when the five partitions before it have a
# block each.
readonly MTD5_FIRST_BLOCK=5
# Both sizes end inside a block, so block and page boundaries are crossed;
# the old image is the one already on the device before the update.
readonly OLD_SIZE=$((3 * BLOCK + 5 * PAGE))
readonly NEW_SIZE=$((5 * BLOCK + 3 * PAGE))
readonly ENV_ARGS=(-c /etc/fw_env.config -f /etc/u-boot-initial-env)
readonly PKG_ROOT=/tmp/pkg HOOKS=/tmp/hooks
readonly UPDATER_SECONDS=60

# Columns:
#   name
#   parts    nandsim partition sizes in blocks; mtd5 is the sixth partition,
#            the rest of the chip when five are given
#   faults   nandsim fault parameters joined by '+', in chip-wide numbers:
#            mtd5 starts at block 5, which is page 160. weakpages=P:N fails
#            programs of page P after N of them, weakblocks=B:N erases of
#            block B after N of them (nandsim erases the block all the same)
#   state    blank, old (old image flashed and recorded) or updated (old,
#            then one run of the updater with this package)
#   hook     what else the row does: lose-mtd3 or lose-mtd4 (that
#            environment copy is lost before the run), uncounted-bad (a
#            failed marking before the run left a block the kernel skips
#            but does not count in bad_blocks), hide-bad-blocks (mtd5's
#            sysfs folder without bad_blocks, as on kernels older than the
#            attribute), unset-fails, swap-on-erase or pull-stick (the
#            image on a file system of its own, unmounted right after the
#            unset) (wrappers on PATH for the run), concurrent (two
#            updaters started together)
#            record-hooks: prev-then-failed, forged-in-value and
#            failed-lose-newer (see the record rows' block below)
#   kind     the image in the package
#   message  the updater's message (none for a successful update)
#   reason   what its stderr summary is about; - for the summary that goes
#            with the message alone
#   record   afterwards
#   flash    the first bytes of mtd5 afterwards
#   end      a page placed in the last block the erase reaches: kept,
#            erased, tail (the image's last block) or absent (no mtd5);
#            the one placed past that block must stay, but for spilled
#            (the image ran into it; the last block is not checked)
#   tools    what the flash tools report on the way: marked (nandwrite
#            marked a block bad), erase-failed, mark-failed (the marker
#            could not be programmed either; the kernel's table holds the
#            block bad all the same, so the next write skips it), skipped
#            (the tools skipped a bad block), or -
#   rerun    the same package once more: same (refused the same way,
#            nothing changes) or MESSAGE:RECORD:FLASH
SCENARIOS=(
  "fresh-device        1,1,1,1,1      -                    blank    -             good       none     -          new   new      erased  -            already:new:new"
  "replaces-old        1,1,1,1,1      -                    old      -             good       none     -          new   new      erased  -            already:new:new"
  "second-run          1,1,1,1,1      -                    updated  -             good       already  -          new   new      kept    -            same"
  "checksum-mismatch   1,1,1,1,1      -                    old      -             corrupt    checksum digest     old   old      kept    -            same"
  "unaligned-image     1,1,1,1,1      -                    old      -             unaligned  write    pages      old   old      kept    -            same"
  "empty-image         1,1,1,1,1      -                    old      -             empty      checksum empty      old   old      kept    -            same"
  "image-too-large     1,1,1,1,1      -                    old      -             oversize   write    size       old   old      kept    -            same"
  "small-partition     1,1,1,1,1,100  -                    old      -             good       write    partition  old   old      kept    -            same"
  "no-mtd5             1,1,1,1        -                    old      -             good       write    -          none  absent   absent  -            same"
  "bad-blocks          1,1,1,1,1      badblocks=6,8        old      -             good       none     -          new   new      erased  -            already:new:new"
  "bad-blocks-overflow 1,1,1,1,1      badblocks=15,505,999 old      -             overfull   write    size       old   old      kept    -            same"
  "bad-blocks-full     1,1,1,1,1      badblocks=15,505,999 old      -             full       none     -          new   new      tail    -            already:new:new"
  "program-failure     1,1,1,1,1      weakpages=291:0      old      -             good       none     -          new   new      erased  marked       already:new:new"
  "mark-failure        1,1,1,1,1      weakpages=288:0      old      -             good       write    -          none  other    erased  mark-failed  none:new:new"
  "uncounted-bad-block 1,1,1,1,1      weakpages=288:0      old      uncounted-bad range      write    size       old   old      kept    -            same"
  "hidden-bad-count    1,1,1,1,1      badblocks=8          old      hide-bad-blocks range    write    size       old   old      kept    -            same"
  "bad-past-range      1,1,1,1,1      badblocks=2005       old      -             range      none     -          new   new      tail    -            already:new:new"
  "erase-failure       1,1,1,1,1      weakblocks=7:1       old      -             good       none     -          new   new      erased  erase-failed already:new:new"
  "unset-fails         1,1,1,1,1      -                    old      unset-fails   good       write    unset      old   old      kept    -            none:new:new"
  "image-swapped       1,1,1,1,1      -                    old      swap-on-erase good       none     -          new   new      erased  -            already:new:new"
  "stick-pulled        1,1,1,1,1      -                    old      pull-stick    good       none     -          new   new      erased  -            already:new:new"
  "two-updaters        1,1,1,1,1      -                    old      concurrent    full       none     -          new   new      tail    -            already:new:new"
  "env-copy-1-lost     1,1,1,1,1      -                    updated  lose-mtd3     good       already  -          new   new      kept    -            same"
  "env-copy-2-lost     1,1,1,1,1      -                    updated  lose-mtd4     good       already  -          new   new      kept    -            same"
  # The record rows: only the checksum record counts as installed, and its removal reaches
  # both environment copies. Each would say "already installed" over a blank flash before.
  "record-prev-var     1,1,1,1,1      -                    updated  prev-then-failed good     none     -          new   new      erased  -            already:new:new"
  "record-forged-line  1,1,1,1,1      -                    old      forged-in-value good      none     -          new   new      erased  -            already:new:new"
  "record-newer-lost   1,1,1,1,1      -                    updated  failed-lose-newer good    none     -          new   new      erased  -            already:new:new"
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
# reload starts from an all-erased chip with the requested partitions and
# faults.
load_nandsim() {
    local parts=$1 faults=$2
    local args=("id_bytes=$CHIP_ID" "parts=$parts")
    # A row that hid bad_blocks leaves its copy mounted over the partition's folder.
    umount "/sys/class/mtd/$PARTITION" 2>/dev/null || true
    if grep -q '^nandsim ' /proc/modules; then
        rmmod nandsim
    fi
    wait_for "old MTD nodes to go" no_mtd_nodes
    if [ "$faults" != - ]; then
        local IFS=+
        # shellcheck disable=SC2206 # split on '+' on purpose
        args+=($faults)
    fi
    insmod /lane/modules/nandsim.ko "${args[@]}"
    wait_for "MTD nodes" all_mtd_nodes
}

partition_blocks() {
    echo $(($(cat "/sys/class/mtd/$PARTITION/size") / BLOCK))
}

bad_blocks() {
    if [ -e "/sys/class/mtd/$PARTITION/bad_blocks" ]; then
        cat "/sys/class/mtd/$PARTITION/bad_blocks"
    else
        echo 0
    fi
}

# The bad blocks among the erased ones, as the row makes them: nandsim's
# factory bad blocks (chip-wide numbers) that fall in the range, and the
# block the uncounted-bad hook leaves bad. Worked out from the row, not read
# from the device: the device's own counts are what is under test.
range_bad_blocks() {
    local faults=$1 hook=$2 fault block count=0
    local IFS=+
    for fault in $faults; do
        [ "${fault%%=*}" = badblocks ] || continue
        IFS=,
        for block in ${fault#badblocks=}; do
            if [ "$block" -ge "$MTD5_FIRST_BLOCK" ] &&
                [ "$block" -lt $((MTD5_FIRST_BLOCK + ERASE_BLOCKS)) ]; then
                count=$((count + 1))
            fi
        done
    done
    [ "$hook" != uncounted-bad ] || count=$((count + 1))
    echo "$count"
}

# Bytes of image that the good blocks of the erased range hold.
erased_range_capacity() {
    echo $(((ERASE_BLOCKS - range_bad) * BLOCK))
}

# Writes an image of KIND into DIR, named after its MD5 as a package's image
# must be, and prints its path.
place_image() {
    local dir=$1 kind=$2 staging=$1/image.part sum
    case $kind in
        old) head -c "$OLD_SIZE" /dev/urandom >"$staging" ;;
        good | corrupt) head -c "$NEW_SIZE" /dev/urandom >"$staging" ;;
        unaligned) head -c $((NEW_SIZE + 100)) /dev/urandom >"$staging" ;;
        empty) : >"$staging" ;;
        # One page more than the erased range, over a partition that goes
        # on past it. Sparse, so the guest's memory holds none of it.
        oversize) truncate -s $((ERASE_BLOCKS * BLOCK + PAGE)) "$staging" ;;
        # Exactly what the good blocks of the erased range hold, and one
        # page more.
        full) head -c "$(erased_range_capacity)" /dev/urandom >"$staging" ;;
        # The whole erased range, as if no block in it were bad.
        range) head -c $((ERASE_BLOCKS * BLOCK)) /dev/urandom >"$staging" ;;
        overfull) head -c $(($(erased_range_capacity) + PAGE)) /dev/urandom >"$staging" ;;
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

# The variable NAME alone: a line "NAME=..." inside another value is no record.
variable() {
    local name=$1 env
    if ! env=$(fw_printenv "${ENV_ARGS[@]}" "$name" 2>/tmp/record.err); then
        echo "unreadable environment: $(cat /tmp/record.err)"
        return
    fi
    printf '%s\n' "${env#"$name"=}"
}

record() {
    variable checksum
}

set_record() {
    fw_setenv "${ENV_ARGS[@]}" "$@" >/dev/null
}

# MD5 of the first LENGTH bytes of mtd5 as a reader sees them: bad blocks
# are skipped, as nandwrite skipped them. Every length read is whole pages.
flash_md5() {
    local length=$1
    nanddump -q --bb=skipbad --omitoob -s 0 -l "$length" "/dev/$PARTITION" 2>/dev/null |
        md5sum | cut -d' ' -f1
}

page_md5_at_block() {
    nanddump -q --omitoob -s $(($1 * BLOCK)) -l "$PAGE" -f /tmp/page "/dev/$PARTITION" 2>/dev/null
    md5_of /tmp/page
}

write_page_at_block() {
    nandwrite -q -s $(($1 * BLOCK)) "/dev/$PARTITION" "$2"
}

flash_image() {
    flash_erase -q "/dev/$PARTITION" 0 0
    nandwrite -q "/dev/$PARTITION" "$1"
}

# The flash tools share the updater's stdout. The progress line of
# flash_erase is redrawn with carriage returns and has no newline when the
# erase fails, so the next line follows it on the same line.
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

# Runs the updater in DIR with PATH_DIRS before the usual PATH; its output
# goes to files beside the package.
run_updater() {
    local dir=$1 run=$2 path_dirs=$3 status=0
    (cd "$dir" && PATH=$path_dirs$PATH timeout "$UPDATER_SECONDS" mtd-update) \
        >"$dir/stdout.$run" 2>"$dir/stderr.$run" || status=$?
    echo "--- updater run $run in $dir: status $status, stdout:"
    # Without nandwrite's line per block: the serial console is slow.
    without_progress <"$dir/stdout.$run" | grep -v '^Writing data to block' || true
    echo "--- stderr:"
    cat "$dir/stderr.$run"
    return "$status"
}

# Checks one run's status and lines against what the row expects.
check_run() {
    local dir=$1 run=$2 recorded=$3 message=$4 path_dirs=${5:-} status=0
    run_updater "$dir" "$run" "$path_dirs" || status=$?
    expect "$run run exit status" "$status" 0
    expect "$run run lines" "$(updater_lines "$dir/stdout.$run")" \
        "$(expected_lines "$recorded" "$message")"
}

# Two updaters on one package started together: the lock lets one update
# while the other waits, and the waiting one then finds the new record.
check_concurrent_runs() {
    local dir=$1 recorded=$2 pid_a pid_b status=0 updated already pair
    run_updater "$dir" a "" & pid_a=$!
    run_updater "$dir" b "" & pid_b=$!
    wait "$pid_a" || status=$?
    expect "first updater's exit status" "$status" 0
    status=0
    wait "$pid_b" || status=$?
    expect "second updater's exit status" "$status" 0
    updated=$(expected_lines "$recorded" none)
    already=$(expected_lines "$new" already)
    pair=$(updater_lines "$dir/stdout.a")$'\n---\n'$(updater_lines "$dir/stdout.b")
    if [ "$pair" != "$updated"$'\n---\n'"$already" ] && [ "$pair" != "$already"$'\n---\n'"$updated" ]; then
        problem "the two updaters' lines, one after the other:"$'\n'"$pair"$'\n'"... wanted one of them to update:"$'\n'"$updated"$'\n'"... and the other to find it done:"$'\n'"$already"
    fi
}

# The facts the updater's stderr line must give for REASON, as an extended
# regular expression.
reason_pattern() {
    local size
    size=$(stat -c %s "$new")
    case $1 in
        pages) echo "image is $size bytes, .*$PAGE-byte pages" ;;
        empty) echo "not stored data: .*$(basename "$new") is empty" ;;
        digest) echo "the content's digest [0-9a-f]{32} differs from the name $(basename "$new")" ;;
        size) echo "image is $size bytes, .* $(erased_range_capacity) bytes" ;;
        partition) echo "has $(partition_blocks) eraseblocks, .*$ERASE_BLOCKS" ;;
        unset) echo 'cannot remove the recorded checksum' ;;
        readback) echo "reads back as [0-9a-f]{32}, .*$(basename "$new")" ;;
        *) echo "unknown reason $1" >&2; return 1 ;;
    esac
}

# The flash tools share the updater's stderr, so only the lines it starts
# with its own name count: a line before each long step, then one summary,
# the last. Where the row names a reason the summary gives its facts; where
# it does not, the summary is the one that goes with MESSAGE.
check_reason() {
    local stderr=$1 reason=$2 message=$3 pattern
    if [ "$reason" != - ]; then
        pattern="^mtd-update: .*$(reason_pattern "$reason")"
    else
        case $message in
            none) pattern='^mtd-update: updated: .* written, read back equal, recorded$' ;;
            already) pattern='^mtd-update: already installed: ' ;;
            write) pattern='^mtd-update: write failed: the flash tools failed' ;;
            *) pattern="no summary for $message" ;;
        esac
    fi
    check_summary "$stderr" "$pattern"
}

# The updater's own lines in STDERR are progress lines and one summary, the
# last, which must match PATTERN (an extended regular expression).
check_summary() {
    local stderr=$1 pattern=$2 own summary
    own=$(grep '^mtd-update: ' "$stderr" || true)
    summary=$(tail -n 1 <<<"$own")
    if grep -v -E "^mtd-update: (reading |waiting for |erasing /dev/$PARTITION: keep the power on until the update ends\$)" <<<"$own" | grep -q -v -x -F -- "$summary"; then
        problem "the updater's stderr lines: got '$own', wanted progress lines and one summary"
    fi
    if ! grep -qE -- "$pattern" <<<"$summary"; then
        problem "the updater's summary: got '$summary', wanted one matching '$pattern'"
    fi
}

# The fault the row injects must have happened, or the row proves nothing.
# Where the tools print is the updater's business, so both streams count.
check_tools() {
    local dir=$1 tools=$2 bad_before=$3
    echo "$PARTITION has $(bad_blocks) bad blocks after the run, $bad_before before"
    case $tools in
        -) ;;
        marked)
            grep -q '^Marking block at [0-9a-f]* bad' "$dir/stdout.main" "$dir/stderr.main" ||
                problem "nandwrite did not mark a block bad"
            expect "bad blocks in $PARTITION" "$(bad_blocks)" $((bad_before + 1))
            ;;
        erase-failed)
            grep -q 'MTD Erase failure' "$dir/stdout.main" "$dir/stderr.main" ||
                problem "flash_erase reported no erase failure"
            ;;
        skipped)
            grep -q 'Skipping bad block' "$dir/stdout.main" "$dir/stderr.main" ||
                problem "flash_erase skipped no bad block"
            ;;
        mark-failed)
            grep -q 'MTD Mark bad block failure' "$dir/stdout.main" "$dir/stderr.main" ||
                problem "nandwrite reported no failure to mark a block bad"
            ;;
    esac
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

# Wrappers that go first on PATH for the main run of the row with HOOK, around
# the package's image NEW on the stick STICK. Prints the PATH prefix they
# need, nothing for a hook without wrappers.
make_hook() {
    local hook=$1 new=$2 stick=$3
    rm -rf "$HOOKS"
    mkdir -p "$HOOKS"
    case $hook in
        unset-fails)
            # The environment store refuses the change, as a worn or
            # write-protected one would.
            printf '%s\n' '#!/bin/sh' \
                'echo "mtd_unsetxenv2.bash: environment store is read-only" >&2' \
                'exit 1' >"$HOOKS/mtd_unsetxenv2.bash"
            ;;
        swap-on-erase)
            # The real erase, then other bytes under the image's name, as
            # a second writer in the package folder would leave them.
            head -c "$(stat -c %s "$new")" /dev/urandom >/tmp/swapped
            cat >"$HOOKS/flash_erase" <<HOOK
#!/bin/sh
status=0
/usr/sbin/flash_erase "\$@" || status=\$?
cat /tmp/swapped >'$new'
exit "\$status"
HOOK
            ;;
        pull-stick)
            # The record goes, then the stick: unmounted while in use, as
            # pulling it leaves the file system.
            cat >"$HOOKS/mtd_unsetxenv2.bash" <<HOOK
#!/bin/sh
status=0
$(command -v mtd_unsetxenv2.bash) "\$@" || status=\$?
umount -l '$stick'
exit "\$status"
HOOK
            ;;
        *) return 0 ;;
    esac
    chmod 755 "$HOOKS"/*
    echo "$HOOKS:"
}

# A small file system of its own for the image, as a USB stick is, at STICK.
insert_stick() {
    mkdir -p "$stick"
    mount -t tmpfs -o size=4m stick "$stick"
}

# After the run that pulled it: the image must have gone with the stick, or
# the row proves nothing. Then the same stick comes back for the checks and
# the rerun.
reinsert_stick() {
    [ ! -e "$new" ] || problem "the image was still there after the stick was pulled"
    insert_stick
    cp /tmp/stick-image "$new"
}

# A block whose bad-block marker nandwrite could not program: the kernel's
# table holds it bad all the same, so the tools skip it, but the count in
# sysfs bad_blocks leaves it out. BLOCK's first page must be a weak one.
mark_bad_uncounted() {
    local block=$1
    head -c "$BLOCK" /dev/urandom >/tmp/block
    if nandwrite -q -m -s $((block * BLOCK)) "/dev/$PARTITION" /tmp/block; then
        problem "nandwrite wrote block $block, which was to fail"
    fi
    expect "bad blocks counted after the failed marking" "$(bad_blocks)" 0
}

# Puts a copy of mtd5's sysfs folder without bad_blocks over it, as a kernel
# older than the attribute describes the partition. load_nandsim takes it
# away again.
hide_bad_blocks_count() {
    local copy=/tmp/mtd5-sysfs attribute
    rm -rf "$copy"
    mkdir -p "$copy"
    for attribute in "/sys/class/mtd/$PARTITION"/*; do
        if [ -f "$attribute" ] && [ "${attribute##*/}" != bad_blocks ]; then
            cat "$attribute" >"$copy/${attribute##*/}"
        fi
    done
    mount --bind "$copy" "/sys/class/mtd/$PARTITION"
    if [ -e "/sys/class/mtd/$PARTITION/bad_blocks" ]; then
        problem "bad_blocks is still there"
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
    echo other
}

# WANT: new, old or swapped (that image at the start of mtd5), erased (where
# the old image was, nothing is left), other (none of these) or absent (no
# mtd5 at all).
check_flash() {
    local what=$1 want=$2 length=$OLD_SIZE labels md5
    if [ "$want" = absent ]; then
        [ ! -e "/dev/$PARTITION" ] || problem "$what: /dev/$PARTITION exists"
        return
    fi
    case $want in
        new | swapped | other) length=$(stat -c %s "$new") ;;
    esac
    md5=$(flash_md5 "$length")
    labels=(new "$(basename "$new")" old "$(basename "$old")" erased "$(erased_md5 "$length")")
    if [ -f /tmp/swapped ]; then
        labels+=(swapped "$(md5_of /tmp/swapped)")
    fi
    echo "$what: the first $length bytes have md5 $md5"
    expect "$what" "$(name_of "$md5" "${labels[@]}")" "$want"
}

# The first page of the image's last block, where an image that fills the
# erased range ends.
image_tail_md5() {
    local size
    size=$(stat -c %s "$new")
    [ $((size % BLOCK)) -eq 0 ] && [ "$size" -gt 0 ] || return 0
    dd if="$new" bs="$PAGE" skip=$(((size - BLOCK) / PAGE)) count=1 2>/dev/null | md5sum | cut -d' ' -f1
}

# WANT: kept (the marker page is still there), erased, tail or absent.
check_page() {
    local what=$1 block=$2 want=$3
    [ "$want" != absent ] || return 0
    expect "$what (block $block)" "$(name_of "$(page_md5_at_block "$block")" \
        kept "$(md5_of "$marker")" erased "$(erased_md5 "$PAGE")" tail "$(image_tail_md5)")" "$want"
}

# The package's manifest in DIR, naming IMAGE.
write_manifest() {
    printf '<manifest><checksum>%s</checksum></manifest>\n' "$2" >"$1/manifest.xml"
}

# STATE: blank (erased chip, no environment), old (OLD flashed and recorded)
# or updated (old, then one run of the updater with the package in DIR, whose
# image is NEW).
prepare_state() {
    local dir=$1 state=$2 old=$3 new=$4
    if [ "$state" = blank ]; then
        return
    fi
    if [ -e "/dev/$PARTITION" ]; then
        flash_image "$old"
    fi
    set_record checksum "$old"
    if [ "$state" = updated ]; then
        check_run "$dir" first "$old" none
        expect "record after the first run" "$(record)" "$new"
    fi
}

# The record the updater finds after prepare_state STATE.
state_record() {
    local state=$1 old=$2 new=$3
    case $state in
        old) echo "$old" ;;
        updated) echo "$new" ;;
    esac
}

# The blocks of the marker pages, as "LAST BEYOND": the last block the
# updater's erase reaches and, where the partition goes on, the first block
# past it; -1 where there is none.
marker_blocks() {
    local blocks
    if [ ! -e "/dev/$PARTITION" ]; then
        echo "-1 -1"
        return
    fi
    blocks=$(partition_blocks)
    if [ "$blocks" -gt "$ERASE_BLOCKS" ]; then
        echo "$((ERASE_BLOCKS - 1)) $ERASE_BLOCKS"
    else
        echo "$((blocks - 1)) -1"
    fi
}

# Marker pages in the blocks LAST and BEYOND (see marker_blocks). The first
# shows whether the erase ran to its end, the second that it went no further.
place_markers() {
    local last=$1 beyond=$2
    [ "$last" -ge 0 ] || return 0
    head -c "$PAGE" /dev/urandom >"$marker"
    write_page_at_block "$last" "$marker"
    if [ "$beyond" -ge 0 ]; then
        write_page_at_block "$beyond" "$marker"
    fi
}

check_record() {
    local what=$1 want=$2
    case $want in
        new) expect "$what" "$(record)" "$new" ;;
        old) expect "$what" "$(record)" "$old" ;;
        none) expect "$what" "$(record)" "" ;;
    esac
}

check_markers() {
    local want=$1
    if [ "$want" = spilled ]; then
        check_page "marker past the erased range" "$beyond" other
        return
    fi
    if [ "$last" -ge 0 ]; then
        check_page "marker in the erase's last block" "$last" "$want"
    elif [ "$want" != absent ]; then
        problem "no $PARTITION to check the erase on"
    fi
    if [ "$beyond" -ge 0 ]; then
        check_page "marker past the erased range" "$beyond" kept
    fi
}

recorded_path() {
    case $1 in
        new) echo "$new" ;;
        old) echo "$old" ;;
    esac
}

# The same package once more, as a device retries after a failed update.
# RERUN is same (the refusal repeats and nothing changes) or
# MESSAGE:RECORD:FLASH.
check_rerun() {
    local dir=$1 rerun=$2 message=$3 record_after=$4 flash_after=$5 end=$6
    local rerun_message=$message rerun_record=$record_after rerun_flash=$flash_after
    if [ "$rerun" != same ]; then
        IFS=: read -r rerun_message rerun_record rerun_flash <<<"$rerun"
    fi
    check_run "$dir" rerun "$(recorded_path "$record_after")" "$rerun_message"
    check_record "record after the rerun" "$rerun_record"
    check_flash "$PARTITION read back after the rerun" "$rerun_flash"
    if [ "$rerun" = same ]; then
        check_markers "$end"
    fi
}

# --- The record rows ---------------------------------------------------------
# The device's record is the variable checksum alone, and once the updater removed it no copy
# of the redundant store may bring it back. Each hook leaves the package's image (A below)
# not installed while some part of the environment still names it.

# A run of another package in DIR whose write fails after the erase, as a first try of an
# update B fails: the updater finds the record BEFORE, removes it and leaves the flash erased.
failed_update_of_other() {
    local dir=$1 before=$2 image
    mkdir -p "$dir" "$HOOKS"
    image=$(place_image "$dir" good)
    write_manifest "$dir" "$image"
    printf '%s\n' '#!/bin/sh' 'echo "nandwrite: write refused" >&2' 'exit 1' >"$HOOKS/nandwrite"
    chmod 755 "$HOOKS/nandwrite"
    check_run "$dir" other "$before" write "$HOOKS:"
    rm -rf "$HOOKS"
    check_record "record after the failed update of another image" none
    check_flash "$PARTITION after the failed update of another image" erased
}

# The raw copies, as U-Boot reads whichever one is left: neither may hold a checksum.
check_no_copy_holds_record() {
    local copy
    for copy in mtd3 mtd4; do
        nanddump -q --omitoob -f /tmp/envcopy "/dev/$copy" 2>/dev/null
        # Past the CRC and the flag; grep reads to the end, as pipefail needs.
        if tail -c +6 /tmp/envcopy | tr '\000' '\n' | grep -a '^checksum=' >/dev/null; then
            problem "$copy still holds a checksum after the removal"
        fi
    done
}

# The copy libubootenv reads while both are valid: NAND copies count their flag byte up at
# each write, 255 wrapping to 0.
newer_env_copy() {
    local flag3 flag4
    nanddump -q --omitoob -l "$PAGE" -f /tmp/envhead /dev/mtd3 2>/dev/null
    flag3=$(od -An -tu1 -j 4 -N 1 /tmp/envhead | tr -d ' ')
    nanddump -q --omitoob -l "$PAGE" -f /tmp/envhead /dev/mtd4 2>/dev/null
    flag4=$(od -An -tu1 -j 4 -N 1 /tmp/envhead | tr -d ' ')
    if [ "$flag3" = 0 ] && [ "$flag4" = 255 ]; then
        echo mtd3
    elif [ "$flag3" -gt "$flag4" ] && ! { [ "$flag3" = 255 ] && [ "$flag4" = 0 ]; }; then
        echo mtd3
    else
        echo mtd4
    fi
}

# Flips one bit of COPY's first variable and writes the copy back whole, as an ECC error
# that leaves one byte wrong: its CRC fails and libubootenv reads the other copy. The copy
# as it was stays in /tmp/envsaved.COPY.
corrupt_env_copy() {
    local copy=$1 byte
    nanddump -q --omitoob -f "/tmp/envsaved.$copy" "/dev/$copy" 2>/dev/null
    cp "/tmp/envsaved.$copy" /tmp/envcopy
    byte=$(od -An -tu1 -j 8 -N 1 /tmp/envcopy | tr -d ' ')
    printf '%b' "\\0$(printf %03o $((byte ^ 1)))" |
        dd of=/tmp/envcopy bs=1 seek=8 conv=notrunc 2>/dev/null
    flash_erase -q "/dev/$copy" 0 0
    nandwrite -q "/dev/$copy" /tmp/envcopy
}

restore_env_copy() {
    flash_erase -q "/dev/$1" 0 0
    nandwrite -q "/dev/$1" "/tmp/envsaved.$1"
}

# prev-then-failed: an integrator's checksum_prev names A, then B fails to write.
# forged-in-value: a variable's value holds a line "checksum=A".
# failed-lose-newer: both copies hold checksum=A, B fails to write, then the newer copy loses
# a byte.
# A is the package's image NEW, recorded as BEFORE; B's package goes into OTHER_DIR.
record_hook() {
    local hook=$1 new=$2 before=$3 other_dir=$4 copy
    case $hook in
        prev-then-failed)
            set_record checksum_prev "$new"
            failed_update_of_other "$other_dir" "$before"
            ;;
        forged-in-value)
            set_record zscript "echo x"$'\n'"checksum=$new"
            ;;
        failed-lose-newer)
            set_record bootcount 1
            surviving_copy_holds mtd3 "$new"
            surviving_copy_holds mtd4 "$new"
            failed_update_of_other "$other_dir" "$before"
            check_no_copy_holds_record
            # Either copy lost: nothing recorded. Then the newer one stays lost for the run.
            for copy in mtd3 mtd4; do
                corrupt_env_copy "$copy"
                check_record "record with $copy corrupt" none
                restore_env_copy "$copy"
            done
            corrupt_env_copy "$(newer_env_copy)"
            ;;
    esac
    expect "the record the updater will find" "$(record)" "$(record_after_hook "$hook" "$before")"
}

# The record the updater finds after HOOK where BEFORE was recorded: the failed update of
# another image removes it.
record_after_hook() {
    case $1 in
        prev-then-failed | failed-lose-newer) ;;
        *) echo "$2" ;;
    esac
}

run_scenario() {
    local name parts faults state hook kind message reason record_after flash_after end tools rerun
    read -r name parts faults state hook kind message reason record_after flash_after end tools rerun <<<"$1"
    local dir=$PKG_ROOT/$name old new before last beyond marker=/tmp/marker hook_path='' bad_before
    local range_bad stick=$PKG_ROOT/$name/stick image_dir=''

    echo "=== $name"
    range_bad=$(range_bad_blocks "$faults" "$hook")
    rm -f /tmp/swapped
    load_nandsim "$parts" "$faults"
    if [ "$hook" = pull-stick ]; then
        insert_stick
        image_dir=$stick
    fi
    mkdir -p "$dir/old"
    old=$(place_image "$dir/old" old)
    new=$(place_image "${image_dir:-$dir}" "$kind")
    write_manifest "$dir" "$new"
    if [ "$hook" = pull-stick ]; then
        cp "$new" /tmp/stick-image
    fi
    prepare_state "$dir" "$state" "$old" "$new"
    before=$(state_record "$state" "$old" "$new")
    case $hook in
        lose-mtd3 | lose-mtd4) lose_env_copy "${hook#lose-}" ;;
        prev-then-failed | forged-in-value | failed-lose-newer)
            record_hook "$hook" "$new" "$before" "$dir-other"
            before=$(record_after_hook "$hook" "$before")
            ;;
        # Block 4 of mtd5 is chip block 9, whose first page is 288.
        uncounted-bad) mark_bad_uncounted 4 ;;
        hide-bad-blocks) hide_bad_blocks_count ;;
    esac
    hook_path=$(make_hook "$hook" "$new" "$stick")
    read -r last beyond <<<"$(marker_blocks)"
    place_markers "$last" "$beyond"
    bad_before=$(bad_blocks)

    if [ "$hook" = concurrent ]; then
        check_concurrent_runs "$dir" "$before"
    else
        check_run "$dir" main "$before" "$message" "$hook_path"
        if [ "$hook" = pull-stick ]; then
            reinsert_stick
        fi
        check_reason "$dir/stderr.main" "$reason" "$message"
        check_tools "$dir" "$tools" "$bad_before"
    fi
    check_record "record" "$record_after"
    check_flash "$PARTITION read back" "$flash_after"
    check_markers "$end"
    case $hook in
        lose-mtd3 | lose-mtd4) surviving_copy_holds "${hook#lose-}" "$new" ;;
    esac
    check_rerun "$dir" "$rerun" "$message" "$record_after" "$flash_after" "$end"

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
    for tool in flash_erase nandwrite nanddump mtdinfo; do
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
    local row only='' rows=()
    if [ "${1:-}" = row ]; then
        trap 'stopped "$?"' ERR
        run_scenario "$2"
        return
    fi
    # MTD_NAND_ONLY on the host: only the rows whose names match it.
    only=.
    if [ -f /lane/only ]; then
        only=$(cat /lane/only)
    fi
    for row in "${SCENARIOS[@]}"; do
        if [[ ${row%% *} =~ $only ]]; then
            rows+=("$row")
        fi
    done
    # The groups of rows with scripts of their own, after the table's rows.
    local group groups=()
    for group in usb-sticks:usb.bash usb-busybox:usb-busybox.bash mender:mender.bash \
        other-partition:other_partition.bash signed-packages:signed.bash; do
        if [[ ${group%%:*} =~ $only ]]; then
            groups+=("$group")
        fi
    done
    echo "plan $((${#rows[@]} + ${#groups[@]} + 1))" >&3
    verdict real-tools check_real_tools
    for row in "${rows[@]}"; do
        # A process per row: errexit holds inside it (it would not in a
        # subshell tested by if), a failed setup step ends that row alone,
        # and its list of problems starts empty.
        verdict "${row%% *}" bash "${BASH_SOURCE[0]}" row "$row"
    done
    for group in "${groups[@]}"; do
        verdict "${group%%:*}" bash "/lane/${group#*:}"
    done
    echo "done" >&3
}

# tests/nand/usb.bash, mender.bash, other_partition.bash and signed.bash source the helpers
# above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
