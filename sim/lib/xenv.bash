# shellcheck shell=bash
# Start of the simulated device's three environment commands (sim/bin/mtd_*xenv2.bash): the
# sim's part, then the device's own script of the same name, unchanged, on the state folder's
# store.  The device's scripts are those of ubootenv/ (MTD_SIM_ENV_SCRIPTS names another
# folder of them, such as the bin folder they were installed in); they name the store
# /etc/fw_env.config, and fw_env/ puts the state folder's store in its place.

# shellcheck source=sim/lib/simtool.bash
source "${BASH_SOURCE[0]%/*}/simtool.bash"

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

# Logs the call, describes the device and applies an injected failure (one Python start),
# makes the store on first use, then runs the device's script with the state folder's
# fw_printenv/fw_setenv first on PATH.
sim_run_env_script() {
  local lib=${BASH_SOURCE[0]%/*} scripts
  scripts=${MTD_SIM_ENV_SCRIPTS:-$lib/../../ubootenv}
  sim_enter "$@"
  /usr/bin/python3 -B -S "$lib/describe.py" "${0##*/}"
  SIM_STORE_DIR=$(cd -- "$MTD_SIM_DIR" && pwd)
  if [[ ! -f $SIM_STORE_DIR/fw_env.config ]]; then
    sim_create_store "$SIM_STORE_DIR"
  fi
  [[ -x $scripts/${0##*/} ]] || sim_die "no device script $scripts/${0##*/}"
  export SIM_STORE_DIR SIM_OUTER_PATH=$PATH
  PATH=$lib/fw_env:$PATH exec "$scripts/${0##*/}" "$@"
}
