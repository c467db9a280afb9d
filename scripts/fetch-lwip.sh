#!/usr/bin/env bash
# Unpacks Debian's lwIP source package into a folder for the build to compile
# with the project's own lwipopts.h (Debian's binary library is built for
# threads, with forwarding and IPv6, which the user-space stack cannot use).
#   scripts/fetch-lwip.sh [DEST]   DEST/src/core, DEST/src/include afterwards
# DEST is by default $BRISEL_LWIP_DIR or ~/.cache/brisel-lwip/lwip, where the
# build looks for it. scripts/install-deps.sh runs this; the build never does.
set -euo pipefail

dest=${1:-${BRISEL_LWIP_DIR:-$HOME/.cache/brisel-lwip/lwip}}
if [[ -e $dest/src/core/tcp.c ]]; then
  exit 0
fi
# shellcheck source=lib/deb-src.sh
. "$(dirname "$0")/lib/deb-src.sh"

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  debsrc_disable
}
trap cleanup EXIT

debsrc_enable lwip
dir=$(debsrc_fetch lwip "$work")
mkdir -p "$(dirname "$dest")"
rm -rf "$dest.tmp"
cp -a "$dir" "$dest.tmp"
rm -rf "$dest.tmp/debian"
mv "$dest.tmp" "$dest"
