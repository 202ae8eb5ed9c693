#!/bin/sh
# Bench stand-in: removes variable $1 from $BENCH_ENV_DIR.
set -eu
rm -f -- "$BENCH_ENV_DIR/$1"
