#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds over its corpus.
# Findings are written under build/fuzz-findings; a crash fails the run.
set -euo pipefail
dir=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz-findings"
mkdir -p "$out"
shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $dir" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work="$out/$name"
  mkdir -p "$work/corpus"
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$corpus" >"$work/log" 2>&1 || {
    tail -n 40 "$work/log" >&2
    echo "fuzz: $name failed; inputs in $work" >&2
    exit 1
  }
  grep -E 'stat::number_of_executed_units|cov:' "$work/log" | tail -n 2 | sed "s/^/  /"
done
