#!/usr/bin/env bash
# Runs a client command against a scenario of tests/support/chat_test_server.py.
#
# Usage: run_with_fake_server.sh HOST PORT SCENARIO [SERVER-ARGS...] -- COMMAND [ARGS...]
#
# Starts the server on HOST:PORT with SCENARIO (and SERVER-ARGS, such as
# --tls CERT KEY), waits until it listens, runs
# COMMAND (for instance a Lua interpreter and a test script, natively or under
# Wine), then waits for the server's verdict on what it received. Exits 0 only
# when both the command and the server's check succeed. The sanitizer runtime
# that a test may preload for the client is kept away from the server.
# PORT 0 listens on a free port and tells COMMAND through QUAV_CHAT_SERVER,
# for a module built with the endpoint override, so such runs need no lock on
# the built-in endpoint.
set -u
here=$(cd "$(dirname "$0")" && pwd)
host=$1 port=$2 scenario=$3
shift 3
server_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do server_args+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

[ "$port" = 0 ] && server_args+=(--port-file "$work/port")
env -u LD_PRELOAD python3 "$here/../support/chat_test_server.py" --host "$host" --port "$port" --scenario "$scenario" "${server_args[@]}" \
  --ready "$work/ready" --record "$work/record.jsonl" --timeout 120 &
server=$!
for _ in $(seq 200); do
  [ -e "$work/ready" ] && break
  kill -0 "$server" 2>/dev/null || { echo "chat_test_server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -e "$work/ready" ] || { echo "chat_test_server did not listen in time" >&2; exit 1; }
[ "$port" = 0 ] && export QUAV_CHAT_SERVER="$host:$(cat "$work/port")"

"$@"
client=$?

# The server ends once the client has said __end__ and closed; bound the wait.
verdict=
for _ in $(seq 300); do
  if ! kill -0 "$server" 2>/dev/null; then
    wait "$server"
    verdict=$?
    server=
    break
  fi
  sleep 0.05
done
if [ -z "$verdict" ]; then
  echo "chat_test_server gave no verdict within 15 s after the client ended" >&2
  verdict=1
fi
if [ "$client" -ne 0 ] || [ "$verdict" -ne 0 ]; then
  echo "client exit $client, server verdict $verdict; received lines:" >&2
  cat "$work/record.jsonl" >&2 2>/dev/null
  exit 1
fi
exit 0
