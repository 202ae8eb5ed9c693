#!/bin/sh
# The update as a plain shell script, the yardstick for mtd-update's overhead: the same seven
# command lines in the same order, with the same decisions between them.
# Usage: baseline.sh IMAGE   (in the package folder, like mtd-update)
set -eu
image=$1

recorded=$(mtd_dumpxenv2.bash | grep checksum) || true
recorded=${recorded##* }
[ "$recorded" != "$image" ] || exit 0
digest=$(md5sum "$image" | cut -d' ' -f1)
[ "$digest" = "${image##*/}" ] || exit 0
size=$(stat -c %s -- "$image")
mtd_unsetxenv2.bash checksum
flash_erase /dev/mtd5 0 1784
nandwrite -m -s 0 --input-size="$size" /dev/mtd5 "$image"
back=$(nanddump -q --bb=skipbad --omitoob -s 0 -l "$size" /dev/mtd5 | md5sum | cut -d' ' -f1)
[ "$back" = "${image##*/}" ] || exit 0
mtd_setxenv2str.bash checksum "$image"
