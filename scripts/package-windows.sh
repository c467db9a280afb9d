#!/usr/bin/env bash
# Builds the Windows package of the committed revision (HEAD), from a clean
# copy of it, and checks it:
#   scripts/package-windows.sh [OUT_DIR]     (default: dist)
# OUT_DIR gets brisel-VERSION-windows-x86_64.zip (brisel.exe, launcher.exe and
# remover.exe stripped, the libraries' notices, README.txt, SHA256SUMS) and
# brisel-VERSION-windows-x86_64-debug.zip (their debug information), where
# VERSION is the version text the programs report, release and revision.
# What the working tree changes beyond HEAD is not in the package.
#
# One revision always gives the same bytes: the build runs in a folder of its
# own, with every path of that folder, of the tree and of the dependencies
# mapped to a fixed name in what the compiler writes; the linker and strip
# write no time stamp; the zips have fixed dates (scripts/package_windows.py).
# The dependencies come from scripts/build-windows-deps.sh, as for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(realpath -m "${1:-dist}")
# shellcheck source=lib/build.sh
. scripts/lib/build.sh
jobs=$(build_jobs 2000 8)
revision=$(git rev-parse --short=12 HEAD)
git diff --quiet HEAD || echo "package-windows: the working tree has changes; packaging HEAD ($revision)" >&2

scripts/build-windows-deps.sh
deps=$(realpath "${BRISEL_WINDOWS_DEPS:-$HOME/.cache/brisel-windows-deps}")

work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive HEAD | tar -x -C "$work/src"

maps="-ffile-prefix-map=$work/src=. -ffile-prefix-map=$work/build=build"
maps+=" -ffile-prefix-map=$deps=deps"
# Everything compiled afresh: ccache would hand out objects whose file names
# it has rewritten relative to its base folder.
export CCACHE_DISABLE=1
cmake -S "$work/src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISEL_TESTS=OFF -DBRISEL_REVISION="$revision" \
  -DCMAKE_C_FLAGS="$maps" -DCMAKE_CXX_FLAGS="$maps" >/dev/null
cmake --build "$work/build" -j "$jobs" --target brisel launcher remover

mkdir "$work/programs"
cp "$work/build/src/entry/brisel.exe" "$work/build/src/launcher/launcher.exe" \
  "$work/build/src/remover/remover.exe" "$work/programs/"
python3 scripts/package_windows.py assemble "$work/programs" "$out"
version=$(python3 scripts/pe.py version "$work/programs/brisel.exe")
base=$out/brisel-$version-windows-x86_64
python3 scripts/package_windows.py check "$version" "$base.zip" "$base-debug.zip"
echo "package-windows: $base.zip and $base-debug.zip"
