#!/usr/bin/env bash
# Sets everything up, builds, and runs the local lab: for now one node in
# session mode on a sample configuration, asked for its state.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target brisel

key=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
config="{\"control\":\"127.0.0.1:7000\",\"key\":\"$key\",\"domain\":\"mesh.example\",\"hostname\":\"lab\"}"
echo "--> $config" | sed "s/$key/(a fresh key)/"
echo '--> {"id":1,"cmd":"state"}'
printf '%s\n%s\n' "$config" '{"id":1,"cmd":"state"}' | build/src/entry/brisel -session | sed 's/^/<-- /'
