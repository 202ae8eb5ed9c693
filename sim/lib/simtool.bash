# Start of every simulated flash tool (sourced by sim/bin/flash_erase,
# nandwrite, nanddump): insists on a state folder, records the invocation,
# refreshes the device's sysfs description and applies an injected failure
# before the Python model runs.  The env scripts share it through xenv.bash,
# where it applies only when MTD_SIM_DIR is set.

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

# fail/<tool> makes the tool exit with the status it holds (empty: 1) and do
# nothing else.
sim_injected_failure() {
  local knob=$MTD_SIM_DIR/fail/${0##*/} status=1
  [[ -f $knob ]] || return 0
  read -r status <"$knob" || true
  status=${status:-1}
  if ! [[ $status =~ ^[0-9]{1,3}$ ]] || ((10#$status > 255)); then
    sim_die "$knob must hold an exit status 0-255, not '$status'"
  fi
  printf '%s: failure injected by %s (status %s)\n' "${0##*/}" "$knob" "$status" >&2
  exit "$((10#$status))"
}

# Rewrites $MTD_SIM_DIR/root/sys/class/mtd/mtd5 from the state folder (see
# sim/lib/describe.py), so the description is current whatever a test changed.
sim_describe() {
  /usr/bin/python3 -B "$(dirname -- "${BASH_SOURCE[0]}")/describe.py" "${0##*/}"
}

# A C tool started with SIGPIPE ignored goes on when the reader of its output goes away;
# Python ignores SIGPIPE itself, so the model is told which way its caller set it.
sim_note_sigpipe() {
  local ignored
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status")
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
  mkdir -p -- "$MTD_SIM_DIR" || sim_die "cannot create state folder $MTD_SIM_DIR"
  sim_log "$@"
  sim_describe
  sim_injected_failure
}
