#!/usr/bin/env bash
# Installs those of the Debian packages that building the project and `ctest --preset dev`
# need which are missing; on a fresh machine, run it before `cmake --preset dev`.  Runs as
# root or as a user with password-less sudo; waits while another apt holds the package
# manager's lock.  Takes no arguments.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

[ "$#" -eq 0 ] || die "usage: scripts/install-packages.sh (takes no arguments)"
ensure_dev_packages
say "the packages for building and testing are installed"
