#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and cross-build
# (the union of scripts/packages.d/*.list: one or more names a line, # comments),
# generates the German locale one Wine case runs in, then unpacks lwIP's
# source for the build (scripts/fetch-lwip.sh). The only step that changes
# the system: configuring and building never do.
# Idempotent: when every package is installed already, apt-get is not run at
# all; the lwIP source is unpacked once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/deb-src.sh
. "$here/lib/deb-src.sh"
mapfile -t packages < <(sed 's/#.*//' "$here"/packages.d/*.list | tr -s ' \t' '\n' | sed '/^$/d' |
  sort -u)

# How long to wait for another apt-get or dpkg to let go of apt's locks.
lock_wait=600

# apt-get update takes no lock time-out (only dpkg's lock has one), so a
# failure to get the lists lock is waited out here.
update() {
  local deadline=$((SECONDS + lock_wait)) log
  log=$(mktemp)
  until as_root env DEBIAN_FRONTEND=noninteractive apt-get update 2>"$log"; do
    if ! grep 'Could not get lock' "$log" >/dev/null || ((SECONDS >= deadline)); then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    echo "install-deps: waiting for another apt-get to finish" >&2
    sleep 5
  done
  cat "$log" >&2
  rm -f "$log"
}

# installed PACKAGE...: every one is installed (dpkg-query fails on an unknown one).
installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2>/dev/null) || return 1
  ! grep -v '^ii' <<<"$status" >/dev/null
}

if ! installed "${packages[@]}"; then
  update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout="$lock_wait" "${packages[@]}"
fi
# The Wine case system_wine_messages runs in German (skipped without the locale).
locale -a 2>/dev/null | grep -ix 'de_DE.utf-\?8' >/dev/null ||
  as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8
# As the calling user: the source lands in their cache, where the build looks.
"$here/fetch-lwip.sh"
