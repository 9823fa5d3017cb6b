#!/usr/bin/env bash
# Runs the benchmarks in the given directory: every one, or only those named
# (bench.sh build/release/bench relay enroll). Figures go to standard output.
set -euo pipefail
dir=$1
shift
only=" $* "

want() { [ "$only" = "  " ] || [[ "$only" == *" $1 "* ]]; }

run() {
  local name=$1
  shift
  echo "== bench_$name $*"
  "$dir/bench_$name" "$@"
}

for name in envelope store auth pki; do
  if want "$name" && [ -x "$dir/bench_$name" ]; then run "$name"; fi
done
if want relay; then
  # 1,000 idle agents with reachability, shell latency and the relay stream;
  # then memory and CPU alone at 5,000 and 10,000.
  run relay 1000 200 2000000 2000
  run relay 5000 0 0 0
  run relay 10000 0 0 0
fi
if want enroll && [ -x "$dir/bench_enroll" ]; then run enroll; fi
if want transfer && [ -x "$dir/bench_transfer" ]; then run transfer; fi
