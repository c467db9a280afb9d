#!/usr/bin/env bash
# Unpacks Debian's lwIP source package into a folder for the build to compile
# with the project's own lwipopts.h (Debian's binary library is built for
# threads, with forwarding and IPv6, which the user-space stack cannot use).
#   scripts/fetch-lwip.sh DEST     DEST/src/core, DEST/src/include afterwards
# Nothing is fetched except through apt. When apt has no deb-src entry, a
# temporary one is derived from the configured Debian entries and removed again.
set -euo pipefail

dest=${1:?usage: fetch-lwip.sh DEST}
if [[ -e $dest/src/core/tcp.c ]]; then
  exit 0
fi

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

work=$(mktemp -d)
src_entry=""
cleanup() {
  rm -rf "$work"
  if [[ -n $src_entry ]]; then
    as_root rm -f "$src_entry"
    as_root apt-get update -qq >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

if ! apt-cache showsrc --only-source lwip 2>/dev/null | grep -q '^Version:'; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f ]] || continue
    awk -v RS= -v ORS='\n\n' -v code="$codename" \
      '/Types:[^\n]*deb/ && $0 ~ ("Suites:[^\n]*" code) { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$f" >>"$work/src.sources"
  done
  if [[ ! -s $work/src.sources ]]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -e $f ]] || continue
      awk -v code="$codename" '$1 == "deb" && $0 ~ (" " code) { $1 = "deb-src"; print }' "$f" \
        >>"$work/src.list"
    done
  fi
  if [[ -s $work/src.sources ]]; then
    src_entry=/etc/apt/sources.list.d/brisel-lwip-src.sources
    as_root install -m 644 "$work/src.sources" "$src_entry"
  elif [[ -s $work/src.list ]]; then
    src_entry=/etc/apt/sources.list.d/brisel-lwip-src.list
    as_root install -m 644 "$work/src.list" "$src_entry"
  else
    echo "fetch-lwip: no Debian apt entry to derive a deb-src entry from" >&2
    exit 1
  fi
  as_root apt-get update -qq -o Dir::Etc::sourcelist="$src_entry" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
fi

# The versions apt knows, newest first: a mirror may lack the newest sources.
for v in $(apt-cache showsrc --only-source lwip | awk '/^Version:/ { print $2 }' | sort -u -r -V); do
  if (cd "$work" && apt-get source -qq --only-source "lwip=$v") >>"$work/log" 2>&1; then
    dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n 1)
    mkdir -p "$(dirname "$dest")"
    rm -rf "$dest.tmp"
    cp -a "$dir" "$dest.tmp"
    rm -rf "$dest.tmp/debian"
    mv "$dest.tmp" "$dest"
    exit 0
  fi
  rm -rf "$work"/lwip[-_]*
done
echo "fetch-lwip: apt-get source lwip failed:" >&2
cat "$work/log" >&2
exit 1
