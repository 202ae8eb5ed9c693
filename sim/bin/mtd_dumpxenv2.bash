#!/bin/bash
# The simulated device's environment commands, one script under three names (the other two
# are links to it): logs the call and honours fail/, then runs the device's own script of
# the name it was called by on the state folder's store (see sim/README.md).
set -euo pipefail
self=${BASH_SOURCE[0]}
[[ $self == */* ]] || self=./$self
[[ ! -L $self ]] || self=$(readlink -f -- "$self")
# shellcheck source=sim/lib/xenv.bash
source "${self%/*}/../lib/xenv.bash"

sim_run_env_script "$@"
