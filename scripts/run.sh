#!/usr/bin/env bash
# Runs the built executable. Without arguments it shows the roles it offers.
set -u
bin=$1
shift
if [ $# -eq 0 ]; then
  "$bin"
  status=$?
  # With no role the executable prints its usage and ends with status 2.
  [ $status -eq 2 ] && exit 0
  exit $status
fi
exec "$bin" "$@"
