#!/bin/bash
# Sets one U-Boot environment variable to VALUE, stored byte for byte.
# Usage: mtd_setxenv2str.bash NAME VALUE
set -euo pipefail

# shellcheck source=sim/lib/xenv.bash
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../lib/xenv.bash"

main() {
  open_store "$@"
  # fw_setenv would store an empty name as a bare "=VALUE" entry.
  if (($# != 2)) || [[ -z $1 ]]; then
    echo "usage: ${0##*/} NAME VALUE  (NAME not empty)" >&2
    exit 2
  fi
  # "--": a NAME or VALUE starting with '-' must not be taken for an option.
  fw_setenv "${store_args[@]}" -- "$1" "$2"
}

main "$@"
