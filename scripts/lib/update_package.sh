# shellcheck shell=bash
# Shared by the scripts that run the updater on the simulated device: what a package's
# manifest names, the updater's own lines among the tools' output, and what the flash holds.

# The checksum text FOLDER/manifest.xml names.
manifest_checksum() {
  sed -n 's:.*<checksum>\(.*\)</checksum>.*:\1:p' "$1/manifest.xml"
}

# Standard input's lines that the updater prints itself, without the tools' lines among them.
updater_lines() { grep -E '^get_mtd_firmware_checksum\(|!!!$' || true; }

# The MD5 digest of /dev/mtd5 for the length of IMAGE, read with bad blocks skipped as the
# updater reads it back.
flash_digest() {
  nanddump -q --bb=skipbad --omitoob -l "$(stat -c %s "$1")" /dev/mtd5 | md5sum | cut -d' ' -f1
}
