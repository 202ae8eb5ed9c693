#!/bin/sh
# Bench stand-in: stores variable $1 with value $2 as a file in $BENCH_ENV_DIR.
set -eu
printf '%s\n' "$2" >"$BENCH_ENV_DIR/$1"
