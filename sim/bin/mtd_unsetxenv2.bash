#!/bin/bash
# The simulated device's environment command of this name: logs the call and honours fail/,
# then runs the device's own script on the state folder's store (see sim/README.md).
set -euo pipefail

# shellcheck source=sim/lib/xenv.bash
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../lib/xenv.bash"

sim_run_env_script "$@"
