# shellcheck shell=bash
# Build settings shared by the scripts that build and run the suite
# (scripts/test.sh, scripts/fuzz.sh, scripts/windows-test.sh). Sourced, never run.
#
#   build_jobs MB_PER_JOB [MAX]  how many compile jobs to run: one a core, and
#                                no more than fit in the memory available now,
#                                so that a small machine never swaps;
#                                BRISEL_JOBS overrides it
#   line_tables                  cmake arguments for line tables instead of
#                                full debug information
#
# Sourcing it also keys ccache on paths relative to the tree, so that every
# clone, wherever it is, shares the cache's entries.
#
# Line tables are what sanitizer reports and backtraces use; the variable
# locations of full debug information add a quarter to a third to the compile
# time of a file. A build by hand keeps CMake's full -g.
# Peak memory of one job (base/websocket.cpp, line tables): 1.3 GB plain,
# 2.6 GB under the address and undefined-behaviour sanitizers.

CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CCACHE_BASEDIR CCACHE_NOHASHDIR=1

# shellcheck disable=SC2034 # used by the scripts that source this
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

build_jobs() {
  local per_job=$1 max=${2:-0} jobs avail
  if [[ -n ${BRISEL_JOBS:-} ]]; then
    echo "$BRISEL_JOBS"
    return
  fi
  jobs=$(nproc)
  avail=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  if [[ -n $avail ]] && ((avail / per_job < jobs)); then
    jobs=$((avail / per_job))
  fi
  if ((max > 0 && jobs > max)); then
    jobs=$max
  fi
  echo $((jobs < 1 ? 1 : jobs))
}
