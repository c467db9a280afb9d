#!/usr/bin/env bash
# Builds the libraries that Debian ships only for Linux as static Windows
# (x86-64, mingw-w64) libraries, from Debian's own source packages:
#   OpenSSL    -> $prefix/lib/libssl.a, libcrypto.a, $prefix/include/openssl
#   libsodium  -> $prefix/lib/libsodium.a, $prefix/include/sodium*
#   lwIP       -> $prefix/src/lwip (source only; the build compiles it)
# The prefix is $BRISEL_WINDOWS_DEPS, by default ~/.cache/brisel-windows-deps,
# outside the source tree. Each piece is built once: a stamp records its
# version and a rerun skips it. Nothing is fetched except through apt.
# Sources come through scripts/lib/deb-src.sh.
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

# shellcheck source=lib/deb-src.sh
. "$(dirname "$0")/lib/deb-src.sh"

work=$(mktemp -d "$prefix/work.XXXXXX")
cleanup() {
  rm -rf "$work"
  debsrc_disable
}
trap cleanup EXIT

# Every source first, so that a temporary deb-src entry is gone before the
# builds (and no other script waits on its lock meanwhile). src[piece] is the
# unpacked folder.
declare -A src
for p in "${todo[@]}"; do
  debsrc_enable "$p"
  src[$p]=$(debsrc_fetch "$p" "$work")
done
debsrc_disable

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
  local dir=${src[openssl]}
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
  local dir=${src[libsodium]}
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
  local dir=${src[lwip]}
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
