# shellcheck shell=bash
# How many compile jobs to run: one a core, and no more than fit in the memory
# available now, so that a small machine never swaps (one job of the WebSocket
# code takes about 2.2 GB, 3 GB under the sanitizers). Sourced, never run.
#   build_jobs MB_PER_JOB [MAX]   prints the count; BRISEL_JOBS overrides it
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
