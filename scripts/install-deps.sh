#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and cross-build:
# the union of scripts/packages.d/*.list (one or more names a line, # comments).
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  exec sudo -E "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")"
mapfile -t packages < <(sed 's/#.*//' packages.d/*.list | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
