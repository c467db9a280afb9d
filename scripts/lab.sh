#!/usr/bin/env bash
# Sets everything up, builds, and runs the local lab: the control server and a
# node driven by a stand-in host (scripts/lab_host.py) that looks up an
# invitation, lists its subnets with a signed statement and asks for the state.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target brisel control-server
python3 scripts/lab_host.py build
