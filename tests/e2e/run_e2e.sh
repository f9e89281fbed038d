#!/usr/bin/env bash
# End-to-end run: the reference server on the built-in endpoint and two Lua
# clients on the real module, each either the Linux module in a native Lua or
# the DLL in a Windows lua.exe under Wine.
#
#   run_e2e.sh MODE SERVER ENDPOINT WORK_DIR CLIENT1 CLIENT2
#     MODE     protocol: e2e_client.lua as alice and bob, with a server restart
#              once both have failed to reconnect once
#              example:  examples/chat.lua --script amy and bob, as the
#                        demo runs them: join tokens that put both in the
#                        team channel "team:1", named 队伍 by the server
#              cuts:     e2e_cuts.lua as one and two, side by side
#              safety:   e2e_safety.lua as alice and bob, side by side, the
#                        server keeping its reports in WORK_DIR/reports.jsonl
#     CLIENT   linux:MODULE_DIR or windows:MODULE_DIR
#
# QUAV_E2E_TLS, if set, holds "CERT KEY": the server then listens for TLS
# only, with that certificate and key (the clients are TLS builds).
#
# QUAV_E2E_LUA names the native Lua interpreter (default lua5.4) and
# QUAV_E2E_LUA_WIN the Windows one (default the project's Lua 5.4 lua.exe).
#
# QUAV_E2E_LUA_ENV, if set, holds VAR=VALUE words put before the Linux Lua
# command only (a sanitizer runtime the module needs; never the shell's or
# the server's).
#
# Exits 0 when both clients pass, 77 (skipped) when a module is not built,
# 1 otherwise, printing the logs of the server and the clients. The server and
# the clients are always stopped. Waits on the endpoint if another program
# holds it, for up to 30 s.
set -uo pipefail
[ $# -eq 6 ] || { echo "usage: run_e2e.sh MODE SERVER ENDPOINT WORK_DIR CLIENT1 CLIENT2" >&2; exit 2; }
mode=$1 server=$2 endpoint=$3 work=$4
clients=("$5" "$6")
root=$(cd "$(dirname "$0")/../.." && pwd)
host=${endpoint%:*} port=${endpoint##*:}
started=$(date +%s%N)

for c in "${clients[@]}"; do
  kind=${c%%:*} dir=${c#*:}
  case $kind in
    linux) module=$dir/quav_chat_net.so ;;
    windows) module=$dir/quav_chat_net.dll ;;
    *) echo "run_e2e.sh: bad client '$c'" >&2; exit 2 ;;
  esac
  if [ ! -f "$module" ]; then echo "run_e2e.sh: $module is not built; skipped"; exit 77; fi
done
[ -x "$server" ] || { echo "run_e2e.sh: no server at $server" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work"
listen_args=(--listen "$endpoint")
if [ -n "${QUAV_E2E_TLS:-}" ]; then
  read -r tls_cert tls_key <<<"$QUAV_E2E_TLS"
  listen_args=(--listen-tls "$endpoint" --tls-cert "$tls_cert" --tls-key "$tls_key")
fi
history=$work/history.jsonl
reports=$work/reports.jsonl
if [ "$mode" = example ]; then
  key=$work/chat.key
  (umask 077 && echo "e2e-example-key-0123456789abcdef-0123456789" >"$key")
  listen_args+=(--auth-key-file "$key" --channel-prefix team:=队伍)
fi
server_pid="" server_runs=0
pids=() names=()

cleanup() {
  for pid in "${pids[@]}" $server_pid; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" $server_pid; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

show_logs() {
  for f in "$work"/*.log "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] || continue
    echo "---- ${f#$work/} (last 40 lines)"
    tail -n 40 "$f"
  done
}

die() {
  echo "run_e2e.sh: $*"
  show_logs
  exit 1
}

endpoint_busy() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

# Starts the server once the endpoint is free and waits for its "listening"
# line; another program may hold the endpoint for a while.
start_server() {
  local deadline=$(( $(date +%s) + 30 )) log
  while :; do
    while endpoint_busy; do
      [ "$(date +%s)" -lt "$deadline" ] || die "something else listens on $endpoint"
      sleep 0.2
    done
    server_runs=$((server_runs + 1))
    log=$work/server.$server_runs.log
    "$server" "${listen_args[@]}" --history-file "$history" --report-file "$reports" 2>"$log" &
    server_pid=$!
    for _ in $(seq 100); do
      if grep -q " listening on $endpoint" "$log"; then return 0; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
    grep -q "in use" "$log" && [ "$(date +%s)" -lt "$deadline" ] || die "the server did not start"
  done
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || die "the server did not stop cleanly"
  server_pid=""
}

# start_client NAME CLIENT SCRIPT ARG...: the script in the client's Lua, with
# the client's module directory after ARG...
start_client() {
  local name=$1 kind=${2%%:*} dir=${2#*:} script=$3
  shift 3
  if [ "$kind" = windows ]; then
    "$root/scripts/wine-run" "${QUAV_E2E_LUA_WIN:-$root/build/deps/lua-win64/lua.exe}" "Z:$script" "$@" "Z:$dir" \
      >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  else
    # shellcheck disable=SC2086 # the words are meant to split
    env ${QUAV_E2E_LUA_ENV:-} "${QUAV_E2E_LUA:-lua5.4}" "$script" "$@" "$dir" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  fi
  pids+=($!) names+=("$name")
}

# wait_mark NAME MARK SECONDS: until the client prints "MARK <MARK>" (a
# Windows client ends it with CR LF).
wait_mark() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qxE "MARK $2"$'\r''?' "$work/$1.out" && return 0
    sleep 0.1
  done
  die "$1 did not reach '$2' within $3 s"
}

# Waits up to SECONDS for every client to end; all must exit 0.
wait_clients() {
  local deadline=$(( $(date +%s) + $1 )) i rc failed=0
  for i in "${!pids[@]}"; do
    while kill -0 "${pids[$i]}" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.1; done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "run_e2e.sh: ${names[$i]} still running after $1 s"
      failed=1
      continue
    fi
    wait "${pids[$i]}"; rc=$?
    [ $rc -eq 0 ] || { echo "run_e2e.sh: ${names[$i]} exited $rc"; failed=1; }
  done
  pids=()
  [ $failed -eq 0 ] || die "a client failed"
}

start_server
case $mode in
  protocol)
    client=$root/tests/e2e/e2e_client.lua
    start_client alice "${clients[0]}" "$client" alice
    # The first marks include starting Wine, which a crowded machine slows most.
    wait_mark alice seeded 90
    start_client bob "${clients[1]}" "$client" bob
    wait_mark alice restart-ready 90
    wait_mark bob restart-ready 60
    stop_server
    wait_mark alice offline 20
    wait_mark bob offline 20
    wait_mark alice retry-failed 20
    wait_mark bob retry-failed 20
    start_server
    wait_clients 60
    ;;
  example)
    client=$root/examples/chat.lua
    for nick in amy bob; do
      tokens+=("$("$server" token --key-file "$key" --sub $nick --nick $nick --ttl 600 --channel team:1)")
    done
    start_client amy "${clients[0]}" "$client" --script amy --token "${tokens[0]}" --seconds 40 --module-dir
    start_client bob "${clients[1]}" "$client" --script bob --token "${tokens[1]}" --seconds 40 --module-dir
    wait_clients 60
    ;;
  cuts)
    client=$root/tests/e2e/e2e_cuts.lua
    start_client one "${clients[0]}" "$client" one
    start_client two "${clients[1]}" "$client" two
    wait_clients 60
    ;;
  safety)
    client=$root/tests/e2e/e2e_safety.lua
    start_client alice "${clients[0]}" "$client" alice
    start_client bob "${clients[1]}" "$client" bob
    wait_clients 60
    # Two reports, the line's and bob's, the reason of bob's cut to 200 characters.
    python3 - "$reports" <<'PY' || die "the report file is not as expected"
import json, sys
reports = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [r["reason"] for r in reports] == ["刷屏", "骂" * 200], [r["reason"] for r in reports]
assert [r["reporter"]["nick"] for r in reports] == ["alice", "alice"], reports
assert reports[0]["line"]["text"] == "B seen" and reports[0]["target"]["nick"] == "bob", reports[0]
assert reports[1]["target"]["nick"] == "bob", reports[1]
PY
    ;;
  *) die "unknown mode '$mode'" ;;
esac
stop_server
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
printf 'run_e2e.sh: %s passed in %d.%03d s (%s, %s)\n' "$mode" $((elapsed_ms / 1000)) $((elapsed_ms % 1000)) "${clients[@]}"
