#!/bin/sh
# Prints the checksum mtd-update recorded in the device's U-Boot environment as the one line
# "checksum VALUE", and nothing while none is recorded.  mtd-update passes what it prints
# through "grep checksum" and takes the last word of that, so that line
# must be all there is and its last word the whole value: any other variable may mention
# "checksum" (an integrator's checksum_prev, a script holding "checksum=" on a line of its own).
# A value holding white space would be split there, a line break in it even starting a line
# of its own that could name any image; such a value was never written by mtd-update, which
# refuses paths holding white space.  It is not printed: the dump says why on stderr and
# fails, and the updater, taking a failed dump for no record, says so and writes the image
# again.
# Given a NAME, it prints that variable the same way ("firmware_version 7"), as a device that
# requires signed packages reads the version it last installed.
# POSIX sh, so that busybox's shell runs it on a device without bash.
# Usage: mtd_dumpxenv2.bash [NAME]
set -eu

readonly config=/etc/fw_env.config defaults=/etc/u-boot-initial-env
# Spelt out rather than ranges, which some shells match by the locale's collation.
readonly letters=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_ digits=0123456789
nl='
'
# The bytes the updater splits its words at.
blanks=$(printf ' \t\n\v\f\r')

name=${1-checksum}
if [ "$#" -gt 1 ]; then
  name=
fi
case $name in
  '' | [$digits]* | *[!$letters$digits]*)
    echo "usage: ${0##*/} [NAME]" >&2
    exit 2
    ;;
esac
# Without a default environment libubootenv refuses a store that holds no valid copy yet (a
# device's first boot); an empty one lets it start from nothing.
initial=/dev/null
if [ -f "$defaults" ]; then
  initial=$defaults
fi
# fw_printenv prints "NAME=" for an absent variable as for an empty one, then a line
# break; the dot after it keeps a value's own trailing line breaks from being cut off.
printed=$(fw_printenv -c "$config" -f "$initial" "$name" && echo .)
case $printed in
  "$name="*"$nl.") ;;
  *)
    echo "${0##*/}: fw_printenv printed no $name line" >&2
    exit 1
    ;;
esac
value=${printed#"$name="}
value=${value%"$nl."}
if [ -z "$value" ]; then
  exit 0
fi
case $value in
  *[$blanks]*)
    echo "${0##*/}: the recorded $name holds white space, so no word of it is the record;" \
      "nothing printed" >&2
    exit 1
    ;;
esac
printf '%s %s\n' "$name" "$value"
