#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/
# With --concurrent after either sanitizer option, only the test programs of
# the parts that run on several threads (base, lan, wg, netstack, engine,
# session, system, systemdns) are built and run.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
sanitize=""
case "${1:-}" in
  --sanitize) dir=build-asan; sanitize="address,undefined" ;;
  --tsan) dir=build-tsan; sanitize="thread" ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan] [--concurrent]" >&2; exit 2 ;;
esac
concurrent=false
case "${2:-}" in
  --concurrent) [[ -n $sanitize ]] || { echo "$0: --concurrent needs a sanitizer" >&2; exit 2; }
                concurrent=true ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan] [--concurrent]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
# shellcheck source=lib/build.sh
. scripts/lib/build.sh
cmake -S . -B "$dir" -G Ninja -DBRISEL_SANITIZE="$sanitize" "${line_tables[@]}"
if [[ -n $sanitize ]]; then
  jobs=$(build_jobs 3000)
else
  jobs=$(build_jobs 2000)
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
if $concurrent; then
  cmake --build "$dir" -j "$jobs" --target concurrent-tests
  for part in base lan wg netstack engine session system systemdns; do
    ctest --test-dir "$dir/src/$part" -j "$(nproc)" --output-on-failure --timeout 300
  done
else
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 300
fi
