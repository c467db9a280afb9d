#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and cross-build.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  exec sudo -E "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # native build and tests
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev libsodium-dev liblwip-dev
  clang-14 libclang-rt-14-dev clang-format
  # interop and integration tests
  wireguard-go wireguard-tools iproute2 socat python3
)

apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
