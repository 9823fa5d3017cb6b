#!/usr/bin/env bash
# Runs the built executable. Without arguments it starts a local deployment in
# the foreground: the relay server (data in ./data/server), the agent of this
# machine enrolled with it (./data/agent), and a guide to the operator client.
# Ctrl-C stops both; a second run reuses the data.
set -u
bin=$1
shift
if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi

data=./data
srv=$data/server
state=$data/agent
agentlog=$data/agent.log
mkdir -p "$data" && chmod 700 "$data"

server_pid=
agent_pid=
stop() {
  trap - INT TERM
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  echo
  echo "Velmora stopped. The data stays in $data for the next run."
  exit 0
}
trap stop INT TERM

"$bin" server serve -data "$srv" -hosts localhost,127.0.0.1 &
server_pid=$!

# The server is up once its API answers.
for _ in $(seq 1 100); do
  if [ -s "$srv/admin.token" ] && curl -sk -o /dev/null https://127.0.0.1:8443/; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The server did not start (is another program using ports 8443-8445?)." >&2
    exit 1
  fi
  sleep 0.2
done
pin=$(openssl x509 -in "$srv/server.crt" -noout -fingerprint -sha256 | cut -d= -f2)

token_flag=()
if [ ! -f "$state/agent.crt" ]; then
  reply=$(curl -sk -X POST -H "Authorization: Bearer $(cat "$srv/admin.token")" \
    -d '{"label":"make run"}' https://127.0.0.1:8443/api/v1/tokens)
  token=$(printf '%s' "$reply" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
  if [ -z "$token" ]; then
    echo "Could not mint an enrollment token: $reply" >&2
    stop
  fi
  token_flag=(-token "$token")
fi

"$bin" agent -server https://127.0.0.1:8443 -pin "$pin" -state "$state" "${token_flag[@]}" >>"$agentlog" 2>&1 &
agent_pid=$!
for _ in $(seq 1 100); do
  if grep -q "connected to Velmora server" "$agentlog" 2>/dev/null && [ -s "$state/device.id" ]; then break; fi
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "The agent stopped; its log:" >&2
    tail -n 5 "$agentlog" >&2
    stop
  fi
  sleep 0.2
done
device=$(cat "$state/device.id")

cat <<EOF

Velmora is running on this machine:
  server      https://127.0.0.1:8443 (enrollment), :8444 (agents), :8445 (operators); data in $srv
  agent       device $device, enrolled and connected; log in $agentlog
  fingerprint $pin

Try the operator client from another terminal in this directory:

  export VELMORA_ADMIN_TOKEN=\$(cat $srv/admin.token)
  C="-server 127.0.0.1:8445 -pin $pin -device $device"
  $bin ctl info \$C
  $bin ctl shell \$C
  $bin ctl push \$C README.md /tmp/velmora-readme.md
  $bin ctl pull \$C /tmp/velmora-readme.md ./velmora-readme.copy

Ctrl-C stops the server and the agent.

EOF

# Runs until interrupted, or until the server ends on its own.
wait "$server_pid"
stop
