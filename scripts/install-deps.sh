#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and cross-build
# (the union of scripts/packages.d/*.list: one or more names a line, # comments),
# generates the German locale one Wine case runs in, then unpacks lwIP's
# source for the build (scripts/fetch-lwip.sh). The only step that changes
# the system: configuring and building never do.
# Idempotent: apt-get skips what is already installed, the lwIP source is
# unpacked once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/deb-src.sh
. "$here/lib/deb-src.sh"
mapfile -t packages < <(sed 's/#.*//' "$here"/packages.d/*.list | tr -s ' \t' '\n' | sed '/^$/d' |
  sort -u)

as_root env DEBIAN_FRONTEND=noninteractive apt-get update
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${packages[@]}"
# The Wine case system_wine_messages runs in German (skipped without the locale).
locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8' || as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
# As the calling user: the source lands in their cache, where the build looks.
"$here/fetch-lwip.sh"
