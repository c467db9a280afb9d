#!/usr/bin/env bash
# Runs a command with the tests' stand-ins for IP Helper and the DNS client in
# the place of Wine's iphlpapi.dll and dnsapi.dll:
#   with-wine-standins.sh IPHLPAPI_STANDIN DNSAPI_STANDIN COMMAND...
# Only for a prefix of the test's own ($WINEPREFIX, as
# scripts/with-own-wine-prefix.sh makes one): the tests that check what Wine
# lacks run in a prefix that never gets them.
#
# Each stand-in goes into the prefix's system32 under the DLL's name; Wine's
# own DLL stays beside it as wine_<name>.dll, to which the stand-in forwards
# every export it does not make itself. Wine loads a DLL that it marks as its
# own ("Wine builtin DLL" after the DOS header) only as a builtin, so the
# copy has that mark cleared. WINEDLLOVERRIDES makes COMMAND and its children
# take the files in system32 (the stand-ins), never Wine's builtins.
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 IPHLPAPI_STANDIN DNSAPI_STANDIN COMMAND..." >&2
  exit 2
fi
[[ -n ${WINEPREFIX:-} ]] || { echo "WINEPREFIX must name a prefix of the test's own" >&2; exit 1; }
pe=$(dirname "$0")/pe.py
system32=$WINEPREFIX/drive_c/windows/system32

# place STANDIN NAME
place() {
  local standin=$1 name=$2
  local own=$system32/$name.dll copy=$system32/wine_$name.dll missing
  if [[ $(dd if="$own" bs=1 skip=64 count=16 status=none) != "Wine builtin DLL" ]]; then
    echo "$own is not Wine's own $name.dll" >&2
    exit 1
  fi
  cp "$own" "$copy"
  head -c 16 /dev/zero | dd of="$copy" bs=1 seek=64 conv=notrunc status=none
  missing=$(comm -23 <(python3 "$pe" exports "$copy" | sort) <(python3 "$pe" exports "$standin" | sort))
  if [[ -n $missing ]]; then
    echo "$standin lacks exports of this Wine's $name.dll (built against another Wine?):" $missing >&2
    exit 1
  fi
  cp "$standin" "$own"
}

place "$1" iphlpapi
place "$2" dnsapi
shift 2
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}iphlpapi,dnsapi=n"
"$@"
