# shellcheck shell=bash
# The environment store behind the three mtd_*xenv2 scripts, sourced by them.  On the
# device the store is the one /etc/fw_env.config names.  With MTD_SIM_DIR set it is the
# simulated device's store in that folder, created on first use; the invocation is
# logged, the device's system root rewritten, and it may fail on purpose (see
# sim/README.md).  The qemu lane installs this file beside the scripts' own folder, as
# ../lib/ seen from them.

# shellcheck source=sim/lib/simtool.bash
source "$(dirname "${BASH_SOURCE[0]}")/simtool.bash"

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
    sim_describe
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
