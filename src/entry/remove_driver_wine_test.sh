#!/usr/bin/env bash
# Runs brisel.exe -remove-driver under Wine beside the stand-in wintun.dll:
# exit 0 with the library's progress lines, exit 2 with driver_busy while the
# stand-in is told an adapter is open (its marker file), and, in a folder
# without wintun.dll, exit 1 with driver_failed, even with one in the current
# folder and on the search path.
#   remove_driver_wine_test.sh <brisel.exe> <wintun.dll> <emulator...>
set -euo pipefail

exe=$1 dll=$2
shift 2
run=("$@")
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

dir=$(mktemp -d "${TMPDIR:-/tmp}/remove-driver-wine.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/with" "$dir/without" "$dir/planted"
cp "$exe" "$dir/with/brisel.exe"
cp "$dll" "$dir/with/wintun.dll"
cp "$dll" "$dir/planted/wintun.dll"
cp "$exe" "$dir/without/brisel.exe"
export BRISEL_WINTUN_MARKER="Z:$dir/adapter-open"

# remove <folder>: runs the mode there; sets rc and err (standard error).
remove() {
  set +e
  err=$("${run[@]}" "$dir/$1/brisel.exe" -remove-driver 2>&1 >/dev/null | tr -d '\r')
  rc=$?
  set -e
}

remove with
[[ $rc -eq 0 ]] || fail "with the driver: exit code $rc, standard error: $err"
[[ $err == $'brisel: wintun: Removing driver\nbrisel: wintun: Driver removed' ]] ||
  fail "progress lines: $err"

touch "$dir/adapter-open"
remove with
[[ $rc -eq 2 ]] || fail "while an adapter is open: exit code $rc, standard error: $err"
[[ $err == $'brisel: wintun: Removing driver\nbrisel: driver_busy: the driver has an adapter' ]] ||
  fail "busy: $err"
rm "$dir/adapter-open"

cd "$dir/planted"
export WINEPATH="Z:$dir/planted"
remove without
[[ $rc -eq 1 ]] || fail "without wintun.dll: exit code $rc, standard error: $err"
[[ $err == "brisel: driver_failed: LoadLibraryExW wintun.dll: error 126"* ]] || fail "failed: $err"
echo "ok"
