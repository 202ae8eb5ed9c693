#!/usr/bin/env bash
# Prints what a signature costs an update: the wall and CPU time of whole updates of a 16 MiB
# image on the simulated device (sim/), unsigned on a device without trusted keys against
# signed on a device that trusts one Ed25519, ECDSA P-256 or RSA 3072 key, then the steps a
# signature adds, each alone (bench/signed_update.py). Builds mtd-update of its own in
# build/bench-signed that takes its system root from the environment, and runs it with that
# folder's simulated device as its root, so that the device's trusted keys are a folder there. Figures, not pass or fail: it exits non-zero only when something could not
# be built or run.
set -euo pipefail
shopt -s inherit_errexit
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
source "$bench_dir/../scripts/lib/common.sh"

readonly image_bytes=$((16 << 20))
readonly rounds=15
readonly build_limit=1800 # seconds for configuring or building
readonly measure_limit=1800
work=$project_root/build/bench-signed
readonly work

# Progress goes to standard error, so standard output holds the figures alone.
note() { say "$@" >&2; }

build_program() {
  note "building mtd-update in $work"
  timeout "$build_limit" cmake -S "$project_root" -B "$work" -G Ninja \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
    -DMTD_UPDATE_TEST_ROOT=ON >/dev/null
  timeout "$build_limit" cmake --build "$work" --target mtd-update >/dev/null
}

# A fresh device whose erased range holds the image: 1784 eraseblocks of 16 KiB, as on the
# NAND lane's chip. Its /proc/meminfo is the machine's, so the image is copied to memory.
make_device() {
  rm -rf "$work/device"
  mkdir -p "$work/device/root/proc"
  echo block_size=16384 >"$work/device/geometry"
  cp /proc/meminfo "$work/device/root/proc/meminfo"
}

# One package per key kind and one unsigned, all of the same image, and the public keys;
# prints the image's name.
make_packages() {
  local packages=$work/packages keys=$work/keys image digest sha256 kind
  rm -rf "$packages" "$keys"
  mkdir -p "$packages/unsigned" "$keys" "$work/private"
  image=$packages/unsigned/image
  head -c "$image_bytes" /dev/urandom >"$image"
  digest=$(md5sum <"$image" | cut -d' ' -f1)
  sha256=$(sha256sum <"$image" | cut -d' ' -f1)
  mv "$image" "$packages/unsigned/$digest"
  printf '<manifest><checksum>%s</checksum></manifest>\n' "$digest" \
    >"$packages/unsigned/manifest.xml"
  openssl genpkey -algorithm ed25519 -out "$work/private/ed25519.pem" 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out "$work/private/ecdsa-p256.pem" 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 \
    -out "$work/private/rsa-3072.pem" 2>/dev/null
  for kind in ed25519 ecdsa-p256 rsa-3072; do
    openssl pkey -in "$work/private/$kind.pem" -pubout -out "$keys/$kind.pem"
    mkdir -p "$packages/$kind"
    ln "$packages/unsigned/$digest" "$packages/$kind/$digest"
    printf '<manifest><checksum>%s</checksum><sha256>%s</sha256><version>2</version></manifest>\n' \
      "$digest" "$sha256" >"$packages/$kind/manifest.xml"
    sign "$kind" "$packages/$kind/manifest.xml"
  done
  echo "$digest"
}

# Signs MANIFEST with the private key of KIND, as a vendor does with stock openssl.
sign() {
  local kind=$1 manifest=$2
  if [ "$kind" = ed25519 ]; then
    openssl pkeyutl -sign -rawin -inkey "$work/private/$kind.pem" -in "$manifest" \
      -out "$manifest.sig"
  else
    openssl dgst -sha256 -sign "$work/private/$kind.pem" -out "$manifest.sig" "$manifest"
  fi
}

main() {
  [ "$#" -eq 0 ] || die "usage: bench/signed_update.sh (takes no arguments)"
  ensure_build_packages
  ensure_sim_packages
  ensure_packages openssl
  cd "$project_root"
  build_program
  make_device
  note "making the packages and keys"
  local image_name
  image_name=$(make_packages)
  note "measuring (about two minutes)"
  echo "date:     $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine:  $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
    "$(nproc) cores, Linux $(uname -r)"
  echo "tree:     $(git -C "$project_root" describe --always --dirty 2>/dev/null || echo 'not a git tree')"
  echo "openssl:  $(openssl version)"
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
  echo "whole updates of a $((image_bytes >> 20)) MiB image on the simulated device"
  timeout "$measure_limit" python3 "$bench_dir/signed_update.py" \
    --program "$work/tools/mtd-update" --sim-bin "$project_root/sim/bin" \
    --state "$work/device" --packages "$work/packages" --keys "$work/keys" \
    --image "$image_name" --rounds "$rounds"
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) after the runs"
}

main "$@"
