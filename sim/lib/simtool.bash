# shellcheck shell=bash
# Start of every simulated tool (sourced by sim/bin/flash_erase, nandwrite, nanddump, mtdinfo,
# and through xenv.bash by the env scripts): insists on a state folder and records the
# invocation, with bash's builtins only.  The Python side then refreshes the device's sysfs
# description and applies an injected failure (simflash.run) in the same interpreter as the
# model: one Python start per call, since a test suite makes thousands of calls.

# Prints the message on stderr and stops with status 1.
sim_die() {
  printf '%s: %s\n' "${0##*/}" "$1" >&2
  exit 1
}

# Appends one line to commands.log: the tool's name, then each argument as
# printf %q prints it, so tests can compare against `printf ' %q'` output.
sim_log() {
  local line=${0##*/} quoted
  if (($#)); then
    printf -v quoted ' %q' "$@"
    line+=$quoted
  fi
  printf '%s\n' "$line" >>"$MTD_SIM_DIR/commands.log"
}

# A C tool started with SIGPIPE ignored goes on when the reader of its output goes away;
# Python ignores SIGPIPE itself, so the model is told which way its caller set it.
sim_note_sigpipe() {
  local key value ignored=0
  while read -r key value; do
    if [[ $key == SigIgn: ]]; then
      ignored=$value
      break
    fi
  done <"/proc/$$/status"
  if (((16#$ignored >> 12) & 1)); then
    export SIM_SIGPIPE=ignored
  else
    export SIM_SIGPIPE=default
  fi
}

sim_enter() {
  sim_note_sigpipe
  [[ -n ${MTD_SIM_DIR:-} ]] ||
    sim_die "MTD_SIM_DIR is not set; it must name the simulated device's state folder (see sim/README.md)"
  [[ -d $MTD_SIM_DIR ]] || mkdir -p -- "$MTD_SIM_DIR" || sim_die "cannot create state folder $MTD_SIM_DIR"
  sim_log "$@"
}

# sim_exec_model MODEL ARGUMENT...: runs the tool's Python model (sim/lib/MODEL.py, beside
# this file) in place of this shell: it describes the device, applies an injected failure,
# then does the tool's work.  -S: the models use the standard library only, and site's
# start-up is a good part of the interpreter's.
sim_exec_model() {
  local model=$1
  shift
  exec /usr/bin/python3 -B -S "${BASH_SOURCE[0]%/*}/$model.py" "$@"
}
