#!/bin/sh
# Sets one variable of the device's U-Boot environment to VALUE, stored byte for byte;
# mtd-update records the installed image's checksum with it.  On a store U-Boot has never
# written it creates a valid one.
# POSIX sh, so that busybox's shell runs it on a device without bash.
# Usage: mtd_setxenv2str.bash NAME VALUE
set -eu

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env

# fw_setenv would store an empty name as a bare "=VALUE" entry.
if [ "$#" -ne 2 ] || [ -z "$1" ]; then
  echo "usage: ${0##*/} NAME VALUE  (NAME not empty)" >&2
  exit 2
fi
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
initial=/dev/null
if [ -f "$defaults" ]; then
  initial=$defaults
fi
# "--": a NAME or VALUE starting with '-' must not be taken for an option.
exec fw_setenv -c "$config" -f "$initial" -- "$1" "$2"
