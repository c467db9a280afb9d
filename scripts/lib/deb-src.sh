# shellcheck shell=bash
# Debian source packages through apt, for the scripts that unpack them
# (scripts/fetch-lwip.sh, scripts/build-windows-deps.sh). Sourced, never run.
#
#   debsrc_enable PACKAGE    apt knows PACKAGE's source afterwards
#   debsrc_fetch PACKAGE DIR unpacks the newest version apt can fetch into DIR
#                            and prints the unpacked folder
#   debsrc_disable           removes what debsrc_enable added; call it from the
#                            caller's EXIT trap (it is idempotent)
#
# When apt has no deb-src entry, debsrc_enable derives a temporary one from the
# configured Debian entries (deb822 stanzas or one-line entries of this
# release), refreshes only its indices and holds a lock until debsrc_disable,
# so that a second script never sees the entry vanish under it. Nothing is
# fetched except through apt.

debsrc_entry=""
debsrc_lock_fd=""

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo -E "$@"; fi
}

# grep reads to the end: with -q it would exit at the first match, apt-cache
# would die of SIGPIPE, and under pipefail the pipeline would count as failed.
debsrc_known() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | grep '^Version:' >/dev/null
}

# debsrc_derive DIR: writes DIR/src.sources or DIR/src.list (the deb822 form
# wins) from apt's Debian entries of this release, with their type switched.
debsrc_derive() {
  local dir=$1 codename parts list f
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d list Dir::Etc::sourcelist/f)"
  for f in "$parts"*.sources; do
    [[ -e $f ]] || continue
    awk -v RS= -v ORS='\n\n' -v code="$codename" \
      '/Types:[^\n]*deb/ && $0 ~ ("Suites:[^\n]*" code) { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$f" >>"$dir/src.sources"
  done
  [[ -s $dir/src.sources ]] && return 0
  for f in "$list" "$parts"*.list; do
    [[ -e $f ]] || continue
    awk -v code="$codename" '$1 == "deb" && $0 ~ (" " code) { $1 = "deb-src"; print }' "$f" \
      >>"$dir/src.list"
  done
  [[ -s $dir/src.list ]]
}

debsrc_enable() {
  local package=$1 tmp ext parts
  if [[ -z $debsrc_lock_fd ]]; then
    local lock_dir=/run/lock
    [[ -d $lock_dir ]] || lock_dir=/tmp
    exec {debsrc_lock_fd}>>"$lock_dir/brisel-deb-src.lock"
    flock "$debsrc_lock_fd"
  fi
  debsrc_known "$package" && return 0
  [[ -z $debsrc_entry ]] || { echo "deb-src: no source package $package" >&2; return 1; }
  tmp=$(mktemp -d)
  if ! debsrc_derive "$tmp"; then
    rm -rf "$tmp"
    echo "deb-src: no Debian apt entry to derive a deb-src entry from" >&2
    return 1
  fi
  ext=sources
  [[ -s $tmp/src.sources ]] || ext=list
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d)"
  if ! as_root install -m 644 "$tmp/src.$ext" "${parts}brisel-src.$ext"; then
    rm -rf "$tmp"
    return 1
  fi
  rm -rf "$tmp"
  debsrc_entry=${parts}brisel-src.$ext
  # Only the new entry's indices: the others stay as they are.
  as_root apt-get update -qq -o Dir::Etc::sourcelist="$debsrc_entry" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 || return 1
  debsrc_known "$package" || { echo "deb-src: no source package $package" >&2; return 1; }
}

debsrc_fetch() {
  local package=$1 dir=$2 v log
  log=$(mktemp)
  # Newest first: a mirror may lack the newest sources.
  for v in $(apt-cache showsrc --only-source "$package" | awk '/^Version:/ { print $2 }' |
    sort -u -r -V); do
    if (cd "$dir" && apt-get source -qq --only-source "$package=$v") >>"$log" 2>&1; then
      rm -f "$log"
      find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$package-*" -print -quit
      return 0
    fi
    rm -rf "$dir/$package"[-_]*
  done
  echo "deb-src: apt-get source $package failed:" >&2
  cat "$log" >&2
  rm -f "$log"
  return 1
}

# The stale indices of a removed entry are ignored by apt and dropped by the
# next full update.
debsrc_disable() {
  if [[ -n $debsrc_entry ]]; then
    as_root rm -f "$debsrc_entry"
    debsrc_entry=""
  fi
  if [[ -n $debsrc_lock_fd ]]; then
    exec {debsrc_lock_fd}>&-
    debsrc_lock_fd=""
  fi
}
