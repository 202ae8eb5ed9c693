#!/bin/bash
# Prints the U-Boot environment, one "NAME VALUE" line per variable (split at
# the first '='), so a value without white space is the last word of its line.
# Usage: mtd_dumpxenv2.bash
set -euo pipefail

# --- environment store: this block is the same in all three mtd_*xenv2 scripts ---
# On the device the store is the one /etc/fw_env.config names.  With
# MTD_SIM_DIR set it is the simulated device's store in that folder, created on
# first use, and the invocation is logged and may fail on purpose (see
# sim/README.md in the updater's source tree).

# Appends one line to commands.log: the script's name, then each argument as
# printf %q prints it.
sim_log() {
  local line=${0##*/} quoted
  if (($#)); then
    printf -v quoted ' %q' "$@"
    line+=$quoted
  fi
  printf '%s\n' "$line" >>"$MTD_SIM_DIR/commands.log"
}

# fail/<script> makes the script exit with the status it holds (empty: 1)
# without touching the store.
sim_injected_failure() {
  local knob=$MTD_SIM_DIR/fail/${0##*/} status=1
  [[ -f $knob ]] || return 0
  read -r status <"$knob" || true
  status=${status:-1}
  if ! [[ $status =~ ^[0-9]{1,3}$ ]] || ((10#$status > 255)); then
    printf '%s: %s must hold an exit status 0-255\n' "${0##*/}" "$knob" >&2
    exit 1
  fi
  printf '%s: failure injected by %s (status %s)\n' "${0##*/}" "$knob" "$status" >&2
  exit "$((10#$status))"
}

# A fresh device: two erased 16 KiB copies of a redundant environment and the
# default environment the tools fall back to while neither copy is valid.
sim_create_store() {
  local dir=$1 copy
  for copy in env.0 env.1; do
    if [[ ! -e $dir/$copy ]]; then
      head -c 16384 /dev/zero | tr '\0' '\377' >"$dir/$copy"
    fi
  done
  if [[ ! -e $dir/u-boot-initial-env ]]; then
    printf '%s\n' bootdelay=3 baudrate=115200 >"$dir/u-boot-initial-env"
  fi
  printf '%s 0x0 0x4000\n' "$dir/env.0" "$dir/env.1" >"$dir/fw_env.config"
}

# Sets store_args to the options that make fw_printenv/fw_setenv use the store.
open_store() {
  local config=/etc/fw_env.config defaults=/etc/u-boot-initial-env dir
  if [[ -n ${MTD_SIM_DIR:-} ]]; then
    mkdir -p -- "$MTD_SIM_DIR"
    sim_log "$@"
    sim_injected_failure
    dir=$(cd -- "$MTD_SIM_DIR" && pwd)
    if [[ ! -f $dir/fw_env.config ]]; then
      sim_create_store "$dir"
    fi
    config=$dir/fw_env.config defaults=$dir/u-boot-initial-env
  fi
  store_args=(-c "$config")
  if [[ -f $defaults ]]; then
    store_args+=(-f "$defaults")
  fi
}
# --- end of the shared block ---

main() {
  open_store "$@"
  if (($# != 0)); then
    echo "usage: ${0##*/}" >&2
    exit 2
  fi
  fw_printenv "${store_args[@]}" | sed 's/=/ /'
}

main "$@"
