#!/usr/bin/env bash
# Runs remover.exe under Wine against throwaway trees:
#   wine_test.sh <case> <remover.exe> <holder.exe> <fake_runtime.exe> <emulator...>
# The holder stands in for the process the remover waits for, and for a
# process that keeps a file open; the launcher's fake runtime starts the
# remover and reports its whole exit code. Trees here never hold symbolic links: Wine
# deletes a link's target instead of the link.
set -euo pipefail

case_name=$1 remover=$2 holder=$3 spawner=$4
shift 4
run=("$@")
# shellcheck source=SCRIPTDIR/../../scripts/lib/wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
wine_test_start

tmp=$(mktemp -d)
holder_job=""
cleanup() {
  touch "$tmp/release"
  [[ -z $holder_job ]] || wait "$holder_job" 2>/dev/null || true
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# remover <args...>: its exit code, in full (wine's own is taken mod 256).
# Arguments here hold no blanks or quotes and go unquoted, so that trailing
# backslashes stay as they are.
remover() {
  local line="remover.exe" a
  for a in "$@"; do line+=" $a"; done
  "${run[@]}" "$spawner" --spawn "$(win "$remover")" "$line" | tr -d '\r' | sed -n 's/^exit=//p'
}

# start_holder <mode args...>: the holder in the background; sets $pid to
# its Windows process id.
start_holder() {
  "${run[@]}" "$holder" "$@" >"$tmp/holder.log" 2>&1 &
  holder_job=$!
  for _ in $(seq 500); do
    if [[ -s $tmp/pid ]]; then
      pid=$(cat "$tmp/pid")
      return
    fi
    sleep 0.02
  done
  fail "the holder did not start"
}

tree=$tmp/tree
make_tree() {
  mkdir -p "$tree/a/b/c" "$tree/empty" "$tree/with space"
  echo deep >"$tree/a/b/c/deep.txt"
  echo ro >"$tree/a/readonly.txt"
  chmod a-w "$tree/a/readonly.txt"
  echo x >"$tree/with space/grüße ☃.txt"
  echo hidden >"$tree/.hidden"
  # Enough long names that one listing needs several 64 KiB blocks.
  for i in $(seq 400); do : >"$tree/a/file-with-a-rather-long-name-to-fill-listing-blocks-$i.dat"; done
  # A path longer than 260 characters.
  local long=$tree
  for _ in 1 2 3 4 5 6; do long+=/segment-of-fifty-characters-to-pass-max-path-xxxxx; done
  mkdir -p "$long"
  echo long >"$long/end.txt"
}

case $case_name in
  refusals)
    make_tree
    t=$(win "$tree")
    while IFS='|' read -r what args; do
      eval "set -- $args"
      set +e
      "${run[@]}" "$remover" "$@"
      got=$?
      set -e
      expect "$what" 160 "$got"
    done <<EOF2
no arguments|
one argument|1234
three arguments|4294967295 '$t' extra
eleven digits|12345678901 '$t'
too large|4294967296 '$t'
not a number|12a '$t'
empty id|'' '$t'
drive root|4294967295 'Z:\\'
drive root with backslashes|4294967295 'Z:\\\\\\'
relative|4294967295 'tmp\\tree'
forward slashes|4294967295 'Z:/tmp/tree'
no drive letter|4294967295 '1:\\tmp'
EOF2
    [[ -e $tree/a/b/c/deep.txt ]] || fail "a refused call deleted something"
    ;;
  missing)
    expect "missing folder" 0 "$(remover 4294967295 "$(win "$tmp/nothing")")"
    expect "missing parent" 0 "$(remover 4294967295 "$(win "$tmp/no/such/folder")")"
    ;;
  waits)
    # The holder reports whether the tree was still there when it ended.
    make_tree
    start_holder wait "$(win "$tmp/pid")" "$(win "$tmp/release")" 1500 \
      "$(win "$tmp/report")" "$(win "$tree")"
    expect "remover" 0 "$(remover "$pid" "$(win "$tree")")"
    wait "$holder_job"
    holder_job=""
    expect "tree while the process ran" "present=1" "$(cat "$tmp/report")"
    [[ ! -e $tree ]] || fail "tree not deleted"
    ;;
  timeout)
    make_tree
    start_holder wait "$(win "$tmp/pid")" "$(win "$tmp/release")" 60000
    expect "remover" 1460 "$(remover "$pid" "$(win "$tree")")"
    [[ -e $tree/a/b/c/deep.txt ]] || fail "deleted although the process still ran"
    ;;
  tree)
    make_tree
    mkdir "$tmp/sibling"
    expect "remover" 0 "$(remover 4294967295 "$(win "$tree")\\\\\\")"
    [[ ! -e $tree ]] || fail "tree not deleted: $(find "$tree" | head -5)"
    [[ -d $tmp/sibling ]] || fail "a sibling of the tree went too"
    # A single read-only file.
    echo x >"$tmp/single.txt"
    chmod a-w "$tmp/single.txt"
    expect "remover on a file" 0 "$(remover 4294967295 "$(win "$tmp/single.txt")")"
    [[ ! -e $tmp/single.txt ]] || fail "file not deleted"
    ;;
  locked_file)
    echo locked >"$tmp/locked.txt"
    start_holder hold "$(win "$tmp/locked.txt")" "$(win "$tmp/pid")" "$(win "$tmp/release")" \
      60000
    start=$(date +%s%N)
    got=$(remover 4294967295 "$(win "$tmp/locked.txt")")
    elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [[ $got == 32 || $got == 5 ]] || fail "locked file: wanted 32 or 5, got [$got]"
    # Nineteen pauses of half a second lie between the twenty attempts.
    (( elapsed_ms >= 9500 )) || fail "gave up after $elapsed_ms ms"
    [[ -e $tmp/locked.txt ]] || fail "locked file went"
    ;;
  locked_in_folder)
    make_tree
    echo locked >"$tree/a/locked.txt"
    start_holder hold "$(win "$tree/a/locked.txt")" "$(win "$tmp/pid")" "$(win "$tmp/release")" \
      60000
    # The folder stays because of the locked file: "not empty" is the last error.
    expect "remover" 145 "$(remover 4294967295 "$(win "$tree")")"
    [[ -e $tree/a/locked.txt ]] || fail "locked file went"
    [[ ! -e $tree/a/b && ! -e $tree/empty && ! -e $tree/a/readonly.txt ]] ||
      fail "what was free to go stayed"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
