#!/usr/bin/env bash
# Runs the built executable. Without arguments it runs the relay server in
# the foreground with its data in ./data (created on first start, reused after).
set -u
bin=$1
shift
if [ $# -eq 0 ]; then
  echo "Starting the Velmora server with data in ./data (Ctrl-C stops it)."
  echo "Administrator token: ./data/admin.token. Mint an enrollment token with:"
  echo "  curl -sk -X POST -H \"Authorization: Bearer \$(cat data/admin.token)\" https://127.0.0.1:8443/api/v1/tokens"
  exec "$bin" server serve -data ./data
fi
exec "$bin" "$@"
