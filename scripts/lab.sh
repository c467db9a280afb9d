#!/usr/bin/env bash
# Sets everything up, builds, and runs the local lab (scripts/lab_host.py): the
# relay and control servers and three nodes on this machine forming one
# subnet, in about a minute. -v also shows every protocol line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target brisel control-server relay-server
python3 scripts/lab_host.py build "$@"
