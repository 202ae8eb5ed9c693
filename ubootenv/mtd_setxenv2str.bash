#!/bin/bash
# Sets one variable of the device's U-Boot environment to VALUE, stored byte for byte;
# mtd-update records the installed image's checksum with it.  On a store U-Boot has never
# written it creates a valid one.
# Usage: mtd_setxenv2str.bash NAME VALUE
set -euo pipefail

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env

# fw_setenv would store an empty name as a bare "=VALUE" entry.
if (($# != 2)) || [[ -z $1 ]]; then
  echo "usage: ${0##*/} NAME VALUE  (NAME not empty)" >&2
  exit 2
fi
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
store=(-c "$config" -f /dev/null)
if [[ -f $defaults ]]; then
  store=(-c "$config" -f "$defaults")
fi
# "--": a NAME or VALUE starting with '-' must not be taken for an option.
exec fw_setenv "${store[@]}" -- "$1" "$2"
