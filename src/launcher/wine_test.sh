#!/usr/bin/env bash
# Runs launcher.exe under Wine in a throwaway installation folder:
#   wine_test.sh <case> <launcher.exe> <fake_runtime.exe> <emulator...>
# The fake runtime stands in for node\node.exe and records what it was given.
set -euo pipefail

case_name=$1 launcher=$2 fake=$3
shift 3
run=("$@")
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

tmp=$(mktemp -d)
drive=""
cleanup() {
  [[ -z $drive ]] || rm -f "$WINEPREFIX/dosdevices/$drive"
  rm -rf "$tmp"
}
trap cleanup EXIT

install=$tmp/inst
mkdir -p "$install/bin" "$install/node" "$install/app/packages/kivo/bin"
cp "$launcher" "$install/bin/launcher.exe"
cp "$fake" "$install/node/node.exe"
echo '// host application' >"$install/app/packages/kivo/bin/kivo.js"
fake_spawn=$install/spawn.exe
cp "$fake" "$fake_spawn"

export BRISEL_TEST_RECORD
BRISEL_TEST_RECORD=$(win "$tmp/record.txt")
runtime=$(win "$install/node/node.exe")
script=$(win "$install/app/packages/kivo/bin/kivo.js")
own=$(win "$install/bin/launcher.exe")

# spawn <command line>: starts launcher.exe with exactly that command line and
# prints its exit code as "exit=N".
spawn() { "${run[@]}" "$fake_spawn" --spawn "$own" "$1" | tr -d '\r'; }
field() { sed -n "s/^$1=//p" "$tmp/record.txt"; }

case $case_name in
  paths_and_tail)
    # The tail keeps its own quoting, escapes and blanks byte for byte.
    tail=$'--flag "a b" \t"c\\"d" e\\\\ '
    expect "launcher exit" "exit=3" "$(BRISEL_TEST_EXIT=3 spawn "\"$own\" $tail")"
    expect "child command line" "\"$runtime\" \"$script\" $tail" "$(field cmdline)"
    expect "child program" "$runtime" "$(field module)"
    expect "inherited handle" "0" "$(field inherited)"
    ;;
  empty_tail)
    # Unquoted own name ended by a tab; nothing after it but blanks.
    expect "launcher exit" "exit=0" "$(spawn $'launcher.exe\t  ')"
    expect "child command line" "\"$runtime\" \"$script\" " "$(field cmdline)"
    ;;
  exit_code)
    # Started the ordinary way, and with a code that does not fit in a byte.
    set +e
    BRISEL_TEST_EXIT=3 "${run[@]}" "$install/bin/launcher.exe" --flag "a b"
    got=$?
    set -e
    expect "exit code through wine" 3 "$got"
    expect "child command line" "\"$runtime\" \"$script\" --flag \"a b\"" "$(field cmdline)"
    expect "large exit code" "exit=1000" "$(BRISEL_TEST_EXIT=1000 spawn "\"$own\"")"
    ;;
  drive_root)
    # A launcher directly under a drive root derives no installation folder.
    for letter in r s t u v; do
      if ln -s "$install/bin" "$WINEPREFIX/dosdevices/$letter:" 2>/dev/null; then
        drive=$letter:
        break
      fi
    done
    [[ -n $drive ]] || fail "no free drive letter"
    expect "launcher exit" "exit=161" \
      "$("${run[@]}" "$fake_spawn" --spawn "$drive\\launcher.exe" "launcher.exe x" | tr -d '\r')"
    [[ ! -e $tmp/record.txt ]] || fail "the runtime was started"
    ;;
  no_runtime)
    rm "$install/node/node.exe"
    expect "launcher exit" "exit=2" "$(spawn "\"$own\" x")"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
