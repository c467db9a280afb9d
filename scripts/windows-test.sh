#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 and runs their tests under
# Wine, headless, in a throwaway Wine prefix:
#   scripts/windows-test.sh            install packages, build, test
#   scripts/windows-test.sh --no-install   skip the package step
# The Windows builds of OpenSSL, libsodium and lwIP's source are kept in
# $BRISEL_WINDOWS_DEPS (default ~/.cache/brisel-windows-deps) between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  --no-install) ;;
  "") scripts/install-deps.sh ;;
  *) echo "usage: $0 [--no-install]" >&2; exit 2 ;;
esac

# shellcheck source=lib/build.sh
. scripts/lib/build.sh
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
jobs=$(build_jobs 2000 8)
dir=build-windows

# The Wine subnet test runs brisel.exe beside Linux nodes and the tools'
# servers of the native build.
[[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja "${line_tables[@]}"
cmake --build build -j "$jobs" --target brisel control-server relay-server

scripts/build-windows-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake "${line_tables[@]}"
cmake --build "$dir" -j "$jobs"

wine_dir=$(mktemp -d "${TMPDIR:-/tmp}/brisel-wine.XXXXXX")
WINEPREFIX=$wine_dir/shared BRISEL_WINE_TEMPLATE=$wine_dir/template
export WINEPREFIX BRISEL_WINE_TEMPLATE WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_dir"
}
trap cleanup EXIT

# One prefix set-up and one persistent wineserver for all tests: a test then
# costs a fraction of a second instead of a wineserver start each. The tests
# that need a prefix of their own copy the untouched template
# (scripts/with-own-wine-prefix.sh).
wine_init
cp -a "$WINEPREFIX" "$BRISEL_WINE_TEMPLATE"
wine_serve
ctest --test-dir "$dir" -L wine -j "$jobs" --output-on-failure --timeout 120
