#!/usr/bin/env bash
# Runs every benchmark program of a bench build; each prints its own ratios
# against the baseline it measures in the same run.
set -euo pipefail
build=${1:-build-bench}
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
