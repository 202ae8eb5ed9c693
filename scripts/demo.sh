#!/usr/bin/env bash
# Builds the updater and runs it in a demo update package folder.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
cd "$project_root"
say "building the release preset"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
program="$project_root/build/release/main/mtd-update"

package=$(mktemp -d)
trap 'rm -rf "$package"' EXIT
say "running mtd-update in an empty folder: it finds no manifest"
status=0
(cd "$package" && "$program") || status=$?
[ "$status" -eq 255 ] || die "expected exit status 255 without a manifest, got $status"

say "running mtd-update with a manifest that names an image"
printf '<manifest><checksum>d41d8cd98f00b204e9800998ecf8427e</checksum></manifest>\n' \
  >"$package/manifest.xml"
(cd "$package" && "$program") || die "expected exit status 0 with a usable manifest"
say "done: the manifest was read and accepted"
