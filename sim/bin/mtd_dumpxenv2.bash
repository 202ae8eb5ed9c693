#!/bin/bash
# Prints the U-Boot environment, one "NAME VALUE" line per variable (split at
# the first '='), so a value without white space is the last word of its line.
# Usage: mtd_dumpxenv2.bash
set -euo pipefail

# shellcheck source=sim/lib/xenv.bash
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../lib/xenv.bash"

main() {
  open_store "$@"
  if (($# != 0)); then
    echo "usage: ${0##*/}" >&2
    exit 2
  fi
  fw_printenv "${store_args[@]}" | sed 's/=/ /'
}

main "$@"
