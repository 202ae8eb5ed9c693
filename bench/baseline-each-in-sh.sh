#!/bin/sh
# baseline.sh with each of the seven command lines started through "sh -c", as mtd-update
# starts them (popen and system): tells the cost of those shells apart from the program's own.
# Usage: baseline-each-in-sh.sh IMAGE   (in the package folder, like mtd-update)
set -eu
# The image is named by its hex digest: like the program, it needs no quoting in a line.
image=$1

recorded=$(sh -c 'mtd_dumpxenv2.bash | grep checksum') || true
recorded=${recorded##* }
[ "$recorded" != "$image" ] || exit 0
digest=$(sh -c "md5sum $image | cut -d' ' -f1")
[ "$digest" = "${image##*/}" ] || exit 0
size=$(stat -c %s -- "$image")
sh -c 'mtd_unsetxenv2.bash checksum'
sh -c 'flash_erase /dev/mtd5 0 1784'
sh -c "nandwrite -m -s 0 --input-size=$size /dev/mtd5 $image"
back=$(sh -c "nanddump -q --bb=skipbad --omitoob -s 0 -l $size /dev/mtd5 | md5sum | cut -d' ' -f1")
[ "$back" = "${image##*/}" ] || exit 0
sh -c "mtd_setxenv2str.bash checksum $image"
