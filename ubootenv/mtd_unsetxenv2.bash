#!/bin/bash
# Removes one variable of the device's U-Boot environment; removing an absent one succeeds.
# mtd-update removes the recorded checksum with it before it erases the flash.  On a store
# U-Boot has never written it creates a valid one.
# Usage: mtd_unsetxenv2.bash NAME
set -euo pipefail

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env

# fw_setenv would store an empty name as a bare "=VALUE" entry.
if (($# != 1)) || [[ -z $1 ]]; then
  echo "usage: ${0##*/} NAME  (NAME not empty)" >&2
  exit 2
fi
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
store=(-c "$config" -f /dev/null)
if [[ -f $defaults ]]; then
  store=(-c "$config" -f "$defaults")
fi
exec fw_setenv "${store[@]}" -- "$1"
