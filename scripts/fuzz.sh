#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 60) on a
# copy of its committed seed corpus; prints executions, coverage and
# findings. A finding stops the run with a non-zero status and leaves its
# input in build/fuzz/findings/ (turn it into a regression case).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
status=0
for target in differential readers engine; do
  work="build/fuzz/corpus-$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  log="build/fuzz/$target.log"
  if ! ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$log" 2>&1; then
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  echo "fuzz $target: ${runs:-0} executions in ${seconds}s, coverage ${cov:-0} edges, corpus $(ls "$work" | wc -l), findings $found"
  if ((found)); then grep -m5 -E "ERROR|SUMMARY|deadly" "$log" || true; fi
done
exit $status
