#!/bin/sh
# Bench stand-in for the environment dump: one "NAME VALUE" line for each file in
# $BENCH_ENV_DIR, using shell builtins only so it costs little next to the updater.
# With $BENCH_PEAK_FILE set it also writes there the peak resident memory (kB) that the
# mtd-update process running it has reached so far: its own, without its child tools.
set -eu

record_updater_peak() {
  pid=$PPID
  while [ "$pid" -gt 1 ]; do
    read -r _ name _ parent _ <"/proc/$pid/stat"
    if [ "$name" = "(mtd-update)" ]; then
      while read -r key value _; do
        if [ "$key" = "VmHWM:" ]; then printf '%s\n' "$value" >"$BENCH_PEAK_FILE"; fi
      done <"/proc/$pid/status"
      return 0
    fi
    pid=$parent
  done
  echo "mtd_dumpxenv2.bash: not started by mtd-update" >&2
  return 1
}

if [ -n "${BENCH_PEAK_FILE:-}" ]; then record_updater_peak; fi
for file in "$BENCH_ENV_DIR"/*; do
  [ -f "$file" ] || continue
  read -r value <"$file" || true
  printf '%s %s\n' "${file##*/}" "$value"
done
