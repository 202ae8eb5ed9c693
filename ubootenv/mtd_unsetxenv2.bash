#!/bin/sh
# Removes one variable of the device's U-Boot environment from every copy of the store;
# removing an absent one succeeds.  mtd-update removes the recorded checksum with it before it
# erases the flash.  On a store U-Boot has never written it creates a valid one.
# POSIX sh, so that busybox's shell runs it on a device without bash.
# Usage: mtd_unsetxenv2.bash NAME
set -eu

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env
# Set and removed again to make the store's other copy be written.  The older copy keeps it,
# as a power cut between the two may leave it in the newer one: harmless, the next removal
# writes over it.
readonly marker=mtd_unsetxenv2_pending

# fw_setenv would store an empty name as a bare "=VALUE" entry.
if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: ${0##*/} NAME  (NAME not empty)" >&2
  exit 2
fi
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
initial=/dev/null
if [ -f "$defaults" ]; then
  initial=$defaults
fi
# The marker's value is new on every run: libubootenv also skips a write that changes nothing.
# A random one from the kernel, as a device without a real-time clock may come back from a
# power cut with the same time and process ids as the run the cut left a marker from.
read -r nonce </proc/sys/kernel/random/uuid
# Each fw_setenv writes the older copy of a redundant store, so one removal leaves the variable
# in the other: read again as soon as the newer copy is lost (an ECC error, a cut write), a
# checksum removed before an erase would come back over the erased flash.  Two more writes
# follow, each of the copy the one before did not write, so both end without NAME whether the
# first removal found it in the newer copy or not (then libubootenv writes nothing).  No write
# puts NAME back, and mtd-update erases only once all three succeeded: whenever a power cut
# strikes, a copy that still holds the checksum holds it over the image it names.
fw_setenv -c "$config" -f "$initial" -- "$1"
fw_setenv -c "$config" -f "$initial" -- "$marker" "$1 $nonce"
exec fw_setenv -c "$config" -f "$initial" -- "$marker"
