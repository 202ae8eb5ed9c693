#!/usr/bin/env bash
# Prints, for one update of a 16 MiB image against the fast fake tools, what the run reads
# from the package and the updater's own peak memory: the bytes the updater and its tools
# read from the image file (counted by strace), the bytes its medium gave with a cold cache
# (the read sectors of a loop device holding a file system of its own, mounted afresh), and
# the peak resident memory of the mtd-update process (VmHWM, child tools not counted).
# Needs root (loop device, mount) and strace.
#
# Usage: bench/image_reads.sh LABEL PROGRAM [LABEL PROGRAM SYSTEM_ROOT]...
# A program built with MTD_UPDATE_TEST_ROOT runs with SYSTEM_ROOT as its system root
# (MTD_UPDATE_SYSTEM_ROOT), whose /proc/meminfo leaves no room for a copy of the image, so it
# takes the memory-short path.
set -euo pipefail
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly bench_dir
readonly image_bytes=$((16 << 20))
readonly run_limit=300
work=
mounted=
loop=

cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  if [ -n "$work" ]; then rm -rf -- "$work"; fi
}

# Mounts the medium afresh, so that nothing of it is in the page cache.
mount_medium() {
  if [ -n "$mounted" ]; then umount "$mounted"; fi
  mount -o ro "$loop" "$work/medium"
  mounted=$work/medium
}

sectors_read() {
  local name=${loop##*/}
  read -r _ _ sectors _ <"/sys/block/$name/stat"
  echo "$sectors"
}

# The tools the run starts: the bench's fakes, with the last one noting the updater's peak.
prepare_tools() {
  mkdir -p "$work/tools"
  cat >"$work/tools/mtd_setxenv2str.bash" <<'TOOL'
#!/bin/sh
set -eu
pid=$PPID
while [ "$pid" -gt 1 ]; do
  read -r _ name _ parent _ <"/proc/$pid/stat"
  if [ "$name" = "(mtd-update)" ]; then
    grep '^VmHWM:' "/proc/$pid/status" | tr -s ' ' | cut -d' ' -f2 >"$BENCH_PEAK_FILE"
    break
  fi
  pid=$parent
done
exec "$BENCH_FAKE_TOOLS/mtd_setxenv2str.bash" "$@"
TOOL
  chmod 755 "$work/tools/mtd_setxenv2str.bash"
}

measure() {
  local label=$1 program system_root=${3:-} before after peak from_file image
  program=$(realpath -- "$2")
  if [ -n "$system_root" ]; then
    mkdir -p "$system_root/proc" "$system_root/run"
    printf 'MemTotal: 65536 kB\nMemFree: 1024 kB\nMemAvailable: 1024 kB\n' >"$system_root/proc/meminfo"
  fi
  rm -rf "$work/env" "$work/trace".* && mkdir -p "$work/env"
  echo "images/other" >"$work/env/checksum"
  mount_medium
  image=$(cd "$work/medium" && echo images/*)
  before=$(sectors_read)
  (cd "$work/medium" && env PATH="$work/tools:$bench_dir/fake-tools:$PATH" \
    MTD_UPDATE_SYSTEM_ROOT="$system_root" \
    BENCH_FAKE_TOOLS="$bench_dir/fake-tools" BENCH_ENV_DIR="$work/env" \
    BENCH_FLASH="$work/flash" BENCH_PEAK_FILE="$work/peak" \
    timeout "$run_limit" strace -ff -qq -y -e trace=read,pread64 -o "$work/trace" "$program") \
    >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; echo "$label: the run failed" >&2; exit 1; }
  after=$(sectors_read)
  [ "$(cat "$work/env/checksum")" = "$image" ] || { cat "$work/stderr" >&2; echo "$label: no update" >&2; exit 1; }
  # Reads of the image file itself, by path: the copy in memory is another file. A trace
  # of each process of its own, so that no call is split across lines.
  from_file=$(cat "$work/trace".* | grep -F "<$work/medium/$image>" |
    sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' | awk '{ sum += $1 } END { print sum + 0 }')
  peak=$(cat "$work/peak")
  printf '  %-34s read from the image file %9d bytes, from the medium %9d bytes, peak %5d kB\n' \
    "$label" "$from_file" $(((after - before) * 512)) "$peak"
  grep -F 'writing directly' "$work/stderr" | sed 's/^/    /' || true
}

main() {
  [ "$(id -u)" -eq 0 ] || { echo "image_reads.sh: run as root" >&2; exit 1; }
  [ "$#" -ge 2 ] || { echo "usage: bench/image_reads.sh LABEL PROGRAM [LABEL PROGRAM SYSTEM_ROOT]..." >&2; exit 2; }
  work=$(mktemp -d /tmp/mtd-update-reads.XXXXXX)
  trap cleanup EXIT
  prepare_tools
  mkdir -p "$work/medium" "$work/fill/images"
  head -c "$image_bytes" /dev/urandom >"$work/image"
  local name
  name=$(md5sum <"$work/image" | cut -c1-32)
  mv "$work/image" "$work/fill/images/$name"
  printf '<manifest><checksum>images/%s</checksum></manifest>\n' "$name" >"$work/fill/manifest.xml"
  truncate -s 64M "$work/medium.img"
  mkfs.ext2 -q -d "$work/fill" "$work/medium.img"
  loop=$(losetup --find --show "$work/medium.img")
  echo "one update of a 16 MiB image on $loop, fast fake tools, $(date -u '+%Y-%m-%d %H:%M UTC')," \
    "load $(cut -d' ' -f1-3 /proc/loadavg):"
  while [ "$#" -ge 2 ]; do
    local label=$1 program=$2 system_root=
    shift 2
    if [ "$#" -ge 1 ] && [ "${1:0:1}" = / ] && [ -d "$1" ]; then system_root=$1; shift; fi
    measure "$label" "$program" "$system_root"
  done
}

main "$@"
