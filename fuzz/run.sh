#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for FUZZ_SECONDS (default 30), up to
# FUZZ_JOBS targets at a time (default: the number of processors). Each target starts from its
# seed corpus in fuzz/corpus/<name>; what it learns goes to build-fuzz/corpus/<name>, crashes to
# build-fuzz/artifacts/<name>. FUZZ_SECONDS=0 only replays the seed corpora. Exits 1 when any
# target found a crash, leak, time-out or broken property, and prints the input of each finding.
#   FUZZ_SECONDS=60 bash fuzz/run.sh [target ...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-$(nproc)}"
all_targets=(cli config front_matter chunker queries cache embeddings_reply report)
targets=("$@")
if [ "$#" -eq 0 ]; then targets=("${all_targets[@]}"); fi

CC=clang-14 CXX=clang++-14 cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

run_one() {
  local name="$1"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts" "$build/tmp"
  local log="$build/logs/$name.log"
  mkdir -p "$build/logs"
  # -timeout: one input running longer than 10 s counts as a hang; -rss_limit_mb bounds memory.
  local inputs=("$corpus" "$root/fuzz/corpus/$name") limit=(-max_total_time="$seconds")
  if [ "$seconds" = 0 ]; then
    inputs=("$root/fuzz/corpus/$name")
    limit=(-runs=0)
  fi
  TMPDIR="$build/tmp" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$name" "${inputs[@]}" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1
}

pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  log="$build/logs/$name.log"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
    echo "fuzz_$name: ok, $runs inputs in ${seconds}s, coverage $cov"
  else
    status=1
    echo "fuzz_$name: FAILED (log $log)"
    grep -E 'ERROR: |runtime error|property broken|Test unit written' "$log" | head -5 | sed 's/^/  /'
  fi
done
exit "$status"
