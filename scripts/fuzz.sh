#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time
# (FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# shellcheck source=lib/build.sh
. scripts/lib/build.sh
# Only the fuzz targets and what they link, not the programs.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DBRISEL_TESTS=OFF -DBRISEL_FUZZ=ON \
  -DBRISEL_FUZZ_SECONDS="${FUZZ_SECONDS:-20}" "${line_tables[@]}"
cmake --build build-fuzz -j "$(build_jobs 3000)" --target fuzz-targets
ctest --test-dir build-fuzz -L fuzz -j "$(nproc)" --output-on-failure --timeout 600
