#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, builds, and runs ctest.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

ensure_build_packages
ensure_sim_packages
cd "$project_root"
say "building and running the unit and end-to-end tests (preset dev)"
cmake --workflow --preset dev
say "all tests passed"
