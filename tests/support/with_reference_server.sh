#!/usr/bin/env bash
# Runs a command beside the reference server listening on a free port of
# 127.0.0.1, with QUAV_CHAT_SERVER set to that endpoint (for a module built
# with the endpoint override).
#
# Usage: with_reference_server.sh SERVER WORK_DIR -- COMMAND [ARGS...]
#
# The server's log goes to WORK_DIR/server.log. Exits with the command's
# status (1 when the server does not start); the server is always stopped.
set -u
server=$1 work=$2
shift 2
[ "${1:-}" = "--" ] && shift
mkdir -p "$work"
log=$work/server.log
env -u LD_PRELOAD "$server" --listen 127.0.0.1:0 2>"$log" </dev/null &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "with_reference_server.sh: the server did not start:" >&2
  cat "$log" >&2
  exit 1
fi
QUAV_CHAT_SERVER=127.0.0.1:$port "$@"
status=$?
[ $status -eq 0 ] || { echo "--- server log" >&2; cat "$log" >&2; }
exit $status
