#!/usr/bin/env bash
# Runs every benchmark executable in the given directory.
set -euo pipefail
dir=$1
shopt -s nullglob
for b in "$dir"/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
