#!/bin/bash
# Removes one U-Boot environment variable; removing an absent one succeeds.
# Usage: mtd_unsetxenv2.bash NAME
set -euo pipefail

# shellcheck source=sim/lib/xenv.bash
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../lib/xenv.bash"

main() {
  open_store "$@"
  # fw_setenv would store an empty name as a bare "=VALUE" entry.
  if (($# != 1)) || [[ -z $1 ]]; then
    echo "usage: ${0##*/} NAME  (NAME not empty)" >&2
    exit 2
  fi
  fw_setenv "${store_args[@]}" -- "$1"
}

main "$@"
