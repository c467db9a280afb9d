#!/usr/bin/env bash
# Runs brisel.exe -session under Wine: a configuration line, then the end of
# input, must give the ready event, the final idle state and exit code 0; a
# bad first line gives exit code 2.
#   wine_test.sh <brisel.exe> <emulator...>
set -euo pipefail

brisel=$1
shift
run=("$@")
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

key=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
config="{\"control\":\"127.0.0.1:1\",\"key\":\"$key\",\"domain\":\"mesh.example\"}"

set +e
out=$(printf '%s\n' "$config" | "${run[@]}" "$brisel" -session 2>/dev/null | tr -d '\r')
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "exit code $rc, output: $out"
mapfile -t lines <<<"$out"
[[ ${#lines[@]} -eq 2 ]] || fail "wanted two lines, got: $out"
[[ ${lines[0]} == '{"api":"node-api/2","event":"ready","version":"'*'"}' ]] ||
  fail "ready event: ${lines[0]}"
[[ ${lines[1]} == '{"event":"state","state":{"phase":"idle"}}' ]] || fail "final state: ${lines[1]}"

set +e
printf 'nonsense\n' | "${run[@]}" "$brisel" -session >/dev/null 2>&1
rc=$?
set -e
[[ $rc -eq 2 ]] || fail "bad configuration: exit code $rc"
echo "ok"
