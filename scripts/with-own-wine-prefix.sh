#!/usr/bin/env bash
# Runs a command in a Wine prefix, with a wineserver, of its own:
#   with-own-wine-prefix.sh COMMAND...
# For the Wine tests that change what every program under one wineserver
# shares, the DNS rule key and the system-wide DNS mutex: side by side in one
# prefix they would see each other's rules and take each other's lock. And for
# a test whose program makes a window: Wine then starts its desktop process,
# which keeps the program's standard error open for as long as any other
# windowed program runs on that server, and ends here with the server.
# The prefix is a copy of $BRISEL_WINE_TEMPLATE, an initialised prefix that no
# server runs on (scripts/windows-test.sh makes one), or else made afresh. It
# goes, with its server, when COMMAND ends; COMMAND's exit code is this one's.
set -euo pipefail
# shellcheck source=lib/wine.sh
. "$(dirname "$0")/lib/wine.sh"

own=$(mktemp -d "${TMPDIR:-/tmp}/brisel-wine-own.XXXXXX")
export WINEPREFIX=$own
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$own"
}
trap cleanup EXIT

if [[ -n ${BRISEL_WINE_TEMPLATE:-} ]]; then
  cp -a "$BRISEL_WINE_TEMPLATE/." "$own/"
else
  wine_init
fi
wine_serve
"$@"
