#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for SECONDS seconds each, JOBS targets at a time, starting
# from the committed seeds in fuzz/corpus/<target>/. New inputs the fuzzer finds go to
# build/fuzz/corpus/<target>/ (the committed seeds are never changed); a crash, a failed property,
# a leak, or an input that runs longer than 25 s leaves its input in build/fuzz/artifacts/ and
# fails the run. Prints one line per target: executions, coverage (edges) and features reached.
#
# Usage: scripts/fuzz.sh SECONDS [JOBS]
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh SECONDS [JOBS]}
jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

targets=()
for source in "$root"/fuzz/*_fuzz.cc; do
  targets+=("$(basename "$source" .cc)")
done

run_one() {
  local target=$1 name=${1%_fuzz}
  local binary="$build/$target" log="$build/logs/$name.log"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$name-")
  [ -f "$root/fuzz/dict/$name.dict" ] && args+=(-dict="$root/fuzz/dict/$name.dict")
  mkdir -p "$build/corpus/$name"
  if [ ! -x "$binary" ]; then
    echo "$name: FAILED, $binary is not built (make fuzz-build)"
    return 1
  fi
  if "$binary" "${args[@]}" "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    echo "$name: ok, ${runs:-?} executions in ${seconds} s," \
      "coverage ${cov:-?} edges, ${ft:-?} features"
  else
    echo "$name: FAILED (log: $log)"
    grep -E -A 30 '==ERROR|property failed|ERROR: libFuzzer|runtime error|Test unit written' \
      "$log" | head -n 60
    return 1
  fi
}

status=0
running=0
results="$build/logs/results"
: >"$results"
for target in "${targets[@]}"; do
  run_one "$target" >>"$results" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
cat "$results"
exit "$status"
