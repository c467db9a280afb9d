#!/usr/bin/env bash
# Builds the libraries that Debian ships only for Linux as static Windows
# (x86-64, mingw-w64) libraries, from Debian's own source packages:
#   OpenSSL    -> $prefix/lib/libssl.a, libcrypto.a, $prefix/include/openssl
#   libsodium  -> $prefix/lib/libsodium.a, $prefix/include/sodium*
#   lwIP       -> $prefix/src/lwip (source only; the build compiles it)
# The prefix is $BRISEL_WINDOWS_DEPS, by default ~/.cache/brisel-windows-deps,
# outside the source tree. Each piece is built once: a stamp records its
# version and a rerun skips it. Nothing is fetched except through apt.
#
# When apt has no deb-src entries, a temporary one is derived from the
# configured Debian entries and removed again on exit.
set -euo pipefail

prefix=${BRISEL_WINDOWS_DEPS:-$HOME/.cache/brisel-windows-deps}
jobs=${BRISEL_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
host=x86_64-w64-mingw32
# OpenSSL compiles in the folders it reads its configuration, engines and
# modules from. They must be a folder only administrators can write on Windows,
# never one derived from this build's prefix (C:\home\..., C:\root\...), which
# any user could create and fill with a planted openssl.cnf or provider DLL.
ssl_dir="C:/Program Files/Common Files/SSL"

mkdir -p "$prefix/stamps"
exec 9>"$prefix/.lock"
flock 9

pieces=(openssl libsodium lwip)
todo=()
for p in "${pieces[@]}"; do
  [[ -e $prefix/stamps/$p ]] || todo+=("$p")
done
if (( ${#todo[@]} == 0 )); then
  exit 0
fi

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

work=$(mktemp -d "$prefix/work.XXXXXX")
src_entry=""
cleanup() {
  rm -rf "$work"
  if [[ -n $src_entry ]]; then
    as_root rm -f "$src_entry"
  fi
}
trap cleanup EXIT

# deb-src entries: use the configured ones, or add Debian's own for this run.
if ! apt-cache showsrc --only-source openssl >/dev/null 2>&1; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  tmp_list="$work/deb-src.sources"
  # Every deb822 stanza of Debian's suites, with its type switched to deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f ]] || continue
    awk -v RS= -v ORS='\n\n' -v code="$codename" \
      '/Types:[^\n]*deb/ && $0 ~ ("Suites:[^\n]*" code) { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      "$f" >>"$tmp_list"
  done
  # The same for one-line entries.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e $f ]] || continue
    awk -v code="$codename" '$1 == "deb" && $0 ~ (" " code) { $1 = "deb-src"; print }' "$f" \
      >>"$work/deb-src.list"
  done
  if [[ -s $tmp_list ]]; then
    src_entry=/etc/apt/sources.list.d/brisel-deps-src.sources
  elif [[ -s $work/deb-src.list ]]; then
    tmp_list=$work/deb-src.list
    src_entry=/etc/apt/sources.list.d/brisel-deps-src.list
  else
    echo "build-windows-deps: no Debian apt entry to derive a deb-src entry from" >&2
    exit 1
  fi
  as_root install -m 644 "$tmp_list" "$src_entry"
  # Refresh only the new source indices.
  as_root apt-get update -qq -o Dir::Etc::sourcelist="$src_entry" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
fi

# fetch <source package>: unpacks it under $work and prints the folder. Tries
# the versions apt knows, newest first: a mirror may lack the newest sources.
fetch() {
  local v log=$work/fetch-$1.log
  for v in $(apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' | sort -u -r -V); do
    if (cd "$work" && apt-get source -qq --only-source "$1=$v") >>"$log" 2>&1; then
      find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1
      return 0
    fi
    rm -rf "$work/$1"[-_]*
  done
  echo "build-windows-deps: apt-get source $1 failed:" >&2
  cat "$log" >&2
  return 1
}

# quiet <command...>: runs it with its output in the piece's log, shown on failure.
quiet() {
  "$@" >>"$log" 2>&1 || {
    echo "build-windows-deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    return 1
  }
}

version_of() {
  (cd "$1" && dpkg-parsechangelog -S Version)
}

build_openssl() {
  local dir
  dir=$(fetch openssl)
  (
    cd "$dir"
    quiet ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests \
      --prefix="$prefix" --libdir=lib
    quiet make -j"$jobs" build_libs \
      OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/modules"
    quiet make install_dev
  )
  # A Linux perl script that rehashes the host's certificate folder if run.
  rm -f "$prefix/bin/c_rehash"
  rmdir "$prefix/bin" 2>/dev/null || true
  local dirs
  dirs=$(strings -a "$prefix/lib/libcrypto.a" | grep -E '^(OPENSSLDIR|ENGINESDIR|MODULESDIR): ')
  if [[ $(grep -c "Common Files/SSL" <<<"$dirs") -ne 3 ]]; then
    echo "build-windows-deps: OpenSSL's compiled-in folders are wrong:" >&2
    echo "$dirs" >&2
    return 1
  fi
  version_of "$dir" >"$prefix/stamps/openssl"
}

build_libsodium() {
  local dir
  dir=$(fetch libsodium)
  (
    cd "$dir"
    # Debian's source has no configure script; autogen.sh would download files.
    quiet autoreconf -fi
    quiet ./configure --host=$host --disable-shared --enable-static \
      --disable-dependency-tracking --prefix="$prefix" CC=$host-gcc-posix
    quiet make -j"$jobs"
    quiet make install
  )
  version_of "$dir" >"$prefix/stamps/libsodium"
}

build_lwip() {
  local dir
  dir=$(fetch lwip)
  # A copy the build may write into (lwIP's Filelists.cmake rewrites files).
  rm -rf "$prefix/src/lwip"
  mkdir -p "$prefix/src"
  cp -a "$dir" "$prefix/src/lwip"
  rm -rf "$prefix/src/lwip/debian"
  version_of "$dir" >"$prefix/stamps/lwip"
}

for p in "${todo[@]}"; do
  echo "build-windows-deps: building $p into $prefix" >&2
  start=$SECONDS
  log=$work/$p.log
  "build_$p"
  echo "build-windows-deps: $p done in $((SECONDS - start)) s" >&2
done
