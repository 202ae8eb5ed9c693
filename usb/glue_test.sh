#!/usr/bin/env bash
# The glue that starts the USB handler, as the build installs it (component usb): the systemd
# template unit passes systemd-analyze verify, and the udev rule pulls in one unit for each
# file system on a USB block device and none for the disk that holds partitions, for other
# buses, or for other events; the README and the manual page show the mdev line the install
# gives. The handler itself runs in usb_handler_test, and on a real kernel in the NAND lane.
# Argument: the build folder. Skips (77) where systemd-analyze is missing.
set -euo pipefail

build=$1
failures=0
root=$(mktemp -d)
trap 'rm -rf -- "$root"' EXIT

fail() {
  printf 'FAILED: %s\n' "$*"
  failures=$((failures + 1))
}

command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
DESTDIR=$root cmake --install "$build" --component usb --prefix /usr >/dev/null

unit=$root/usr/lib/systemd/system/mtd-update-usb@.service
rule=$root/usr/lib/udev/rules.d/90-mtd-update-usb.rules
handler=/usr/libexec/mtd-update/usb/mtd-update-usb
for file in "$unit" "$rule" "$root$handler" "$root/etc/default/mtd-update-usb" \
  "$root/usr/share/doc/mtd-update-usb/examples/mdev.conf"; do
  [ -e "$file" ] || fail "the install has no ${file#"$root"}"
done
[ -x "$root$handler" ] || fail "$handler is not executable"
grep -qx "ExecStart=$handler /dev/%I" "$unit" || fail "the unit does not start $handler"
grep -q "@$handler \"/dev/\$MDEV\" &\$" "$root/usr/share/doc/mtd-update-usb/examples/mdev.conf" ||
  fail "the mdev line does not start $handler"
# The README and the manual page show the line to copy: the one the install gives.
mdev_line=$(grep -v '^#' "$root/usr/share/doc/mtd-update-usb/examples/mdev.conf")
source_dir=$(dirname "$(readlink -f "$0")")/..
for doc in README.md man/mtd-update-usb.8.in; do
  grep -qxF -- "$mdev_line" "$source_dir/$doc" ||
    fail "$doc does not show the installed mdev line: $mdev_line"
done

# verify wants an instance, and looks for the command and for the units the default
# dependencies name under the root it is given: the system's own targets and slices go there.
cp "$unit" "$root/usr/lib/systemd/system/mtd-update-usb@sdz1.service"
for file in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
  [ -e "$root/usr/lib/systemd/system/${file##*/}" ] || cp -P "$file" "$root/usr/lib/systemd/system/"
done
if ! out=$(systemd-analyze verify --man=no --root="$root" mtd-update-usb@sdz1.service 2>&1) ||
  [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

# udev's match keys in the rule: KEY=="pattern" or KEY!="pattern", with udev's globs and '|'
# between alternatives. Prints the unit the rule wants for the device whose properties are
# given as NAME=VALUE arguments, or nothing when the rule does not match.
wanted_units() {
  local -A props=()
  local arg key op pattern value matched alternative line
  for arg in "$@"; do props[${arg%%=*}]=${arg#*=}; done
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    local wants=
    while [[ $line =~ ^[[:space:]]*,?[[:space:]]*([A-Z_]+(\{[A-Za-z_]+\})?)(==|!=|\+=|=)\"([^\"]*)\"(.*)$ ]]; do
      key=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]} pattern=${BASH_REMATCH[4]} line=${BASH_REMATCH[5]}
      [[ $key =~ ^ENV\{(.*)\}$ ]] && key=${BASH_REMATCH[1]}
      case $op in
        ==|!=)
          value=${props[$key]-}
          matched=no
          IFS='|' read -ra alternatives <<<"$pattern"
          for alternative in "${alternatives[@]}"; do
            # shellcheck disable=SC2053 # the pattern is a glob on purpose
            [[ $value == $alternative ]] && matched=yes
          done
          if [ "$op" = '==' ] && [ "$matched" = no ]; then return 0; fi
          if [ "$op" = '!=' ] && [ "$matched" = yes ]; then return 0; fi
          ;;
        *) [ "$key" != SYSTEMD_WANTS ] || wants=${pattern//%k/${props[KERNEL]}} ;;
      esac
    done
    [ -z "$line" ] || { fail "cannot read the rule's keys at: $line"; return 0; }
    [ -z "$wants" ] || printf '%s\n' "$wants"
  done <"$rule"
}

grep -q 'TAG+="systemd"' "$rule" || fail "the rule does not tag the device for systemd"
grep -Eq '^[^#]*RUN' "$rule" && fail "the rule runs a program: udev kills long ones"

usb_partition=(SUBSYSTEM=block KERNEL=sdb1 DEVTYPE=partition ID_BUS=usb ID_FS_TYPE=vfat
  ID_FS_USAGE=filesystem)
# Columns: what, the unit wanted (- for none), the device's properties.
cases=(
  "a USB partition with a file system|mtd-update-usb@sdb1.service|ACTION=add ${usb_partition[*]}"
  "the USB disk holding it|-|ACTION=add SUBSYSTEM=block KERNEL=sdb DEVTYPE=disk ID_BUS=usb ID_PART_TABLE_TYPE=dos"
  "a USB stick without a partition table|mtd-update-usb@sdc.service|ACTION=add SUBSYSTEM=block KERNEL=sdc DEVTYPE=disk ID_BUS=usb ID_FS_TYPE=vfat ID_FS_USAGE=filesystem"
  "a USB partition holding swap|-|ACTION=add SUBSYSTEM=block KERNEL=sdb2 DEVTYPE=partition ID_BUS=usb ID_FS_TYPE=swap ID_FS_USAGE=other"
  "a SATA partition with a file system|-|ACTION=add SUBSYSTEM=block KERNEL=sda1 DEVTYPE=partition ID_BUS=ata ID_FS_TYPE=ext4 ID_FS_USAGE=filesystem"
  "the USB partition removed|-|ACTION=remove ${usb_partition[*]}"
  "the USB partition changed|-|ACTION=change ${usb_partition[*]}"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what want props <<<"$row"
  read -ra props <<<"$props"
  got=$(wanted_units "${props[@]}")
  [ "${got:--}" = "$want" ] || fail "$what: the rule wants '${got:--}', expected '$want'"
done

echo "$((${#cases[@]} + 1)) checks of the unit and the rule, $failures failed"
[ "$failures" -eq 0 ]
