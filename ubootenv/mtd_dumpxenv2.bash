#!/bin/bash
# Prints the device's U-Boot environment for mtd-update: one "NAME VALUE" line per variable,
# split at the first '=', with checksum as the last line.  mtd-update runs
# "mtd_dumpxenv2.bash | grep checksum" and takes the last word of the last line, so the
# recorded value must be that word: fw_printenv's own "checksum=VALUE" would make it the
# joined word, and a later variable or value mentioning "checksum" would win over it.
# A store U-Boot has never written holds no checksum: nothing printed for it, status 0.
# Usage: mtd_dumpxenv2.bash
set -euo pipefail

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env

if (($# != 0)); then
  echo "usage: ${0##*/}" >&2
  exit 2
fi
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
store=(-c "$config" -f /dev/null)
if [[ -f $defaults ]]; then
  store=(-c "$config" -f "$defaults")
fi
fw_printenv "${store[@]}" | awk '
  /^checksum=/ { recorded = "checksum " substr($0, 10); next }
  { sub(/=/, " "); print }
  END { if (recorded != "") print recorded }'
