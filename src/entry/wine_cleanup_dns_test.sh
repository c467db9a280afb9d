#!/usr/bin/env bash
# Runs brisel.exe -cleanup-dns under Wine against NRPT rules planted in the
# prefix's registry: the node's own rules go (the fixed key in other letter
# case, and a rule titled "Orna Net LAN" with the comment "orna-net
# lan-dns/1"), foreign ones stay; nothing to clean exits 0; while another
# process holds "Global\OrnaNetDNS" it exits 2 with the dns_busy line and
# touches nothing; a mutex abandoned by a dead holder is taken.
#   wine_cleanup_dns_test.sh <brisel.exe> <dns_holder.exe> <emulator...>
set -euo pipefail

brisel=$1 holder=$2
shift 2
run=("$@")
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

tmp=$(mktemp -d)
holder_job=""
cleanup() {
  touch "$tmp/release"
  [[ -z $holder_job ]] || wait "$holder_job" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

base='HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig'
ours_upper='{7774CED7-906C-40CF-8FAD-1C7EF54F81BF}'
ours_lower='{7774ced7-906c-40cf-8fad-1c7ef54f81bf}'
lan_rule='{0B1C2D3E-0000-4000-8000-000000000001}'
foreign_lan='{0B1C2D3E-0000-4000-8000-000000000002}'
foreign='{0B1C2D3E-0000-4000-8000-000000000003}'

reg() { "${run[@]}" reg "$@" </dev/null >/dev/null 2>&1; }
# plant <key> [<DisplayName> [<Comment>]]
plant() {
  reg add "$base\\$1" /v Version /t REG_DWORD /d 1 /f || fail "planting $1"
  [[ -z ${2:-} ]] || reg add "$base\\$1" /v DisplayName /t REG_SZ /d "$2" /f || fail "planting $1"
  [[ -z ${3:-} ]] || reg add "$base\\$1" /v Comment /t REG_SZ /d "$3" /f || fail "planting $1"
}
present() { reg query "$base\\$1"; }

# cleanup_dns: sets $rc and $err (standard error, carriage returns dropped).
cleanup_dns() {
  set +e
  err=$("${run[@]}" "$brisel" -cleanup-dns </dev/null 2>&1 >"$tmp/out" | tr -d '\r')
  rc=${PIPESTATUS[0]}
  set -e
  [[ ! -s $tmp/out ]] || fail "standard output: $(cat "$tmp/out")"
}
no_brisel_line() { ! grep -q '^brisel: ' <<<"$err" || fail "$1: $err"; }

# start_holder release|abandon: the mutex's holder in the background.
start_holder() {
  rm -f "$tmp/ready" "$tmp/release"
  "${run[@]}" "$holder" "$(win "$tmp/ready")" "$(win "$tmp/release")" 60000 "$1" \
    </dev/null >"$tmp/holder.log" 2>&1 &
  holder_job=$!
  for _ in $(seq 1000); do
    [[ -e $tmp/ready ]] && return
    kill -0 "$holder_job" 2>/dev/null || fail "the holder ended: $(cat "$tmp/holder.log")"
    sleep 0.02
  done
  fail "the holder did not take the mutex"
}
stop_holder() {
  touch "$tmp/release"
  wait "$holder_job" || fail "the holder failed"
  holder_job=""
}

# Nothing to clean, not even the rules' base key.
reg delete "$base" /f || true
cleanup_dns
[[ $rc -eq 0 ]] || fail "nothing to clean: exit code $rc: $err"
no_brisel_line "nothing to clean"

# Own rules go, foreign ones stay.
plant "$ours_lower" "Orna Net"
plant "$lan_rule" "Orna Net LAN" "orna-net lan-dns/1"
plant "$foreign_lan" "Orna Net LAN" "another comment"
plant "$foreign" "Someone Else"
cleanup_dns
[[ $rc -eq 0 ]] || fail "cleaning: exit code $rc: $err"
no_brisel_line "cleaning"
! present "$ours_lower" || fail "the rule under the fixed key in other case is still there"
! present "$lan_rule" || fail "the LAN rule is still there"
present "$foreign_lan" || fail "the foreign LAN-titled rule was removed"
present "$foreign" || fail "the foreign rule was removed"

# Another process holds the lock: busy, and the rule stays.
plant "$ours_upper" "Orna Net"
start_holder release
cleanup_dns
[[ $rc -eq 2 ]] || fail "busy: exit code $rc: $err"
grep -qx 'brisel: dns_busy: busy: WaitForSingleObject refused held [0-9]* ms; CreateMutex ok [0-9]* ms' \
  <<<"$err" || fail "busy line: $err"
present "$ours_upper" || fail "a busy cleanup removed the rule"
stop_holder

# Released: the next cleanup takes the lock and removes the rule.
cleanup_dns
[[ $rc -eq 0 ]] || fail "after release: exit code $rc: $err"
! present "$ours_upper" || fail "the rule is still there after release"

# A holder that died holding the mutex leaves it abandoned, which is taken.
plant "$ours_upper" "Orna Net"
start_holder abandon
stop_holder
cleanup_dns
[[ $rc -eq 0 ]] || fail "abandoned: exit code $rc: $err"
! present "$ours_upper" || fail "the rule is still there after the holder died"
echo ok
