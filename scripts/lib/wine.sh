# shellcheck shell=bash
# Wine prefix set-up shared by scripts/windows-test.sh and
# scripts/with-own-wine-prefix.sh, and what the Wine tests' own scripts
# (src/*/*wine*_test.sh) share. Sourced, never run.
#
#   wine_init    initialises $WINEPREFIX and waits until its server has ended
#   wine_serve   starts a persistent wineserver for $WINEPREFIX and, under it,
#                Wine's own services
#
#   wine_test_start          for a test script: stops it unless $WINEPREFIX
#                            names the throwaway prefix the test runs in
#   fail TEXT...             ends the test with "FAIL: TEXT"
#   expect WHAT WANTED GOT   fails, naming WHAT, unless GOT is WANTED
#   win PATH                 the Windows form of a Unix path on Wine's Z: drive
#
# The first program run on a server starts Wine's services, which stay for the
# server's life; started by a test, they would hold its output open and hang
# CTest, so wine_serve starts them first.
#
# Both run Wine with address-space randomisation off, as the tests' emulator
# does (cmake/toolchain-mingw64.cmake), and every process Wine starts inherits
# that. Debian's Wine 8 ships no preloader to reserve Wine's fixed addresses
# before anything else is mapped; its loader is linked at 0x7d000000, and the
# kernel puts the program break at a random page up to 1 GiB above it. About
# one start in 5,000 the initial heap then covers 0x7ffe0000, where Wine maps
# the shared user data page: the process ends at once with exit code 1
# (c0000018, silent under WINEDEBUG=-all), and a parent's CreateProcess
# fails with 1359. Without randomisation the break follows the loader.

wine_init() {
  setarch -R wineboot --init >/dev/null 2>&1
  wineserver -w
}

wine_serve() {
  wineserver -p
  setarch -R wine cmd /c exit 0 </dev/null >/dev/null 2>&1
}

wine_test_start() {
  [[ -n ${WINEPREFIX:-} ]] || { echo "WINEPREFIX must name a throwaway Wine prefix" >&2; exit 1; }
}

fail() { echo "FAIL: $*" >&2; exit 1; }

expect() { [[ $2 == "$3" ]] || fail "$1: wanted [$2], got [$3]"; }

win() { printf 'Z:%s' "${1//\//\\}"; }
