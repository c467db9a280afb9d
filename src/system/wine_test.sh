#!/usr/bin/env bash
# Runs one case of wintun_wine_test.exe (or standins_wine_test.exe, case
# "standins") under Wine in a folder of its own, with the stand-in wintun.dll
# beside it; in the case "missing" the DLL is only in the current folder and
# on the search path, where it must not load.
# The case "messages" runs in German (system messages that are not ASCII,
# code page 1252) and is skipped (77) where that locale is not installed.
#   wine_test.sh <case> <wintun_wine_test.exe> <wintun.dll> <emulator...>
set -euo pipefail

case=$1 exe=$2 dll=$3
shift 3
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

dir=$(mktemp -d "${TMPDIR:-/tmp}/wintun-wine.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/"
if [[ $case == missing ]]; then
  mkdir "$dir/elsewhere"
  cp "$dll" "$dir/elsewhere/wintun.dll"
  cd "$dir/elsewhere"
  export WINEPATH="Z:$dir/elsewhere"
else
  cp "$dll" "$dir/wintun.dll"
fi

export BRISEL_STANDIN_LOG="Z:$dir/standin.log" BRISEL_WINTUN_MARKER="Z:$dir/adapter-open"
[[ $case != late ]] || export BRISEL_WINTUN_CREATE_DELAY=1500
[[ $case != refused ]] || export BRISEL_WINTUN_MAX_PACKET=1500
if [[ $case == messages ]]; then
  locale -a 2>/dev/null | grep -ix 'de_DE.utf-\?8' >/dev/null || { echo "skipped: no de_DE.UTF-8 locale"; exit 77; }
  export LC_ALL=de_DE.UTF-8
fi
"$@" "$dir/$(basename "$exe")" "$case"
