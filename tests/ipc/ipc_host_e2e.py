#!/usr/bin/env python3
"""End to end through the example host: stdin commands -> cmd.txt -> library ->
chat server, and the server's answers -> events.lua / state.lua -> host output.

usage: ipc_host_e2e.py --host IPC_HOST --lib LIBRARY --endpoint H:P
                       [--wine WINE_RUN] [--lua LUA]

Starts the test chat server (tests/support) on the library's built-in endpoint, runs
ipc_host (under Wine when --wine is given) on a private temporary directory,
and checks what the server received, what the host printed and what was left in
the directories. Prints the host's output with the time of each line.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chat_test_server import ChatTestServer  # noqa: E402

SCRIPT = "\n".join([
    ':wait state="connected"',
    "NICK\tbob",
    ':wait type="nick_ok"',
    "WHO",
    "CHAT\thello from the file exchange",
    'CHAT\tsay "hi"\tand a tab',
    ":wait and a tab",
    "CLEAR",
    "CHAT\tbye",
    "",
])

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def check_chinese_nick(args, host, port, temp, as_host_path):
    """--nick with Chinese characters reaches the server unchanged (on Windows
    the host reads its arguments as UTF-16, not in the ANSI code page)."""
    server = ChatTestServer(host, port).start()
    nick = "文件主机"
    command = ([args.wine] if args.wine else []) + [
        args.host, "--lib", as_host_path(args.lib), "--temp", as_host_path(temp), "--nick", nick,
        "--overlay", "0", "--wait-ms", "15000", "--until", 'state="connected"']
    env = dict(os.environ, LC_ALL="C.UTF-8")
    try:
        done = subprocess.run(command, input=b':wait state="connected"\n', capture_output=True, timeout=90, env=env)
        rc = done.returncode
    except subprocess.TimeoutExpired:
        rc = "timeout"
    server.stop()
    hellos = server.received("hello")
    check(rc == 0, f"ipc_host --nick {nick} exit status {rc}")
    check(bool(hellos) and hellos[0].get("nick") == nick, f"hello carries the Chinese nick: {hellos}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--lua", default=shutil.which("lua5.4"))
    args = parser.parse_args()

    host, port = args.endpoint.rsplit(":", 1)
    server = ChatTestServer(host, int(port), who="system").start()

    sandbox = tempfile.mkdtemp(prefix="quav-ipc-e2e-")
    temp = os.path.join(sandbox, "temp")
    exchange = os.path.join(temp, "exchange")
    os.mkdir(temp)

    def as_host_path(p):
        return "Z:" + p.replace("/", "\\") if args.wine else p

    command = ([args.wine] if args.wine else []) + [
        args.host, "--lib", as_host_path(args.lib), "--temp", as_host_path(temp),
        "--dir", as_host_path(exchange), "--nick", "amy", "--overlay", "0",
        "--wait-ms", "15000", "--until", 'text="bye"']

    lines = []  # (seconds since start, text)
    start = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def collect():
        for raw in proc.stdout:
            lines.append((time.monotonic() - start, raw.decode("utf-8", "replace").rstrip("\r\n")))

    reader = threading.Thread(target=collect)
    reader.start()
    proc.stdin.write(SCRIPT.encode("utf-8"))
    proc.stdin.close()
    try:
        rc = proc.wait(timeout=90)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = "timeout"
    reader.join(10)
    server.stop()

    print("---- ipc_host session")
    for t, text in lines:
        print(f"{t:7.3f}  {text}")
    print("----")

    out = [text for _, text in lines]
    events = [t[len("event "):] for t in out if t.startswith("event ")]
    states = [t[len("state "):] for t in out if t.startswith("state ")]

    def when(prefix):
        return next((t for t, text in lines if text.startswith(prefix)), None)

    check(rc == 0, f"ipc_host exit status {rc}")
    check(any('state="connected"' in e and e.startswith('{type="status"') for e in events), "connected status event")
    check(any(e.startswith('{type="nick_ok"') and 'nick="bob"' in e for e in events), "nick_ok event for bob")
    check(any(e.startswith('{type="system"') and "bob" in e for e in events), "system event answering WHO")
    check(any(e.startswith('{type="chat",id=') and 'nick="bob"' in e and 'text="hello from the file exchange"}' in e
              for e in events), "chat event echoed from the server")
    check(any('text="say \\"hi\\"\\x09and a tab"}' in e for e in events), "escaped quote and TAB in events.lua")
    check(any('nick="amy", online=' in s for s in states), "a snapshot with the boot file's nick")
    # The stop is the last thing the files show: disconnected, in the snapshot
    # and as the last event.
    final = states[-1] if states else ""
    check('state="disconnected", connected=false, nick="bob"' in final, "final snapshot disconnected as bob")
    check(any('state="connected", connected=true, nick="bob"' in s and 'users={"bob"}' in s for s in states),
          "a snapshot connected as bob with the user list")
    check(events and 'type="status"' in events[-1] and 'state="disconnected"' in events[-1],
          "the last event is the stop's disconnected")
    check(final.endswith('nick="bob",text="bye"}} }'), "history after CLEAR holds only the last chat")
    check(out and out[-1] == "ipc_host: stopped", "host stopped the library")
    check(any(t.startswith("  CHAT<TAB>text") for t in out), "the command format shown at start")
    helped = subprocess.run(([args.wine] if args.wine else []) + [args.host, "--help"], capture_output=True, timeout=60)
    help_text = helped.stdout.decode("utf-8", "replace")
    check(helped.returncode == 0 and "usage: ipc_host" in help_text and "CHAT<TAB>text" in help_text,
          f"--help prints the options and commands and exits 0 (exit {helped.returncode})")

    received = server.received()
    hello = next((m for m in received if m.get("type") == "hello"), {})
    check(hello.get("nick") == "amy" and hello.get("client") == "windows", f"hello from the boot file: {hello}")
    check({"type": "nick", "nick": "bob"} in received, "nick line sent")
    check({"type": "who"} in received, "who line sent")
    chats = [m.get("text") for m in received if m.get("type") == "chat"]
    check(chats == ["hello from the file exchange", 'say "hi"\tand a tab', "bye"], f"chat lines in order: {chats}")

    sent, echoed = when("> CHAT\tbye"), next((t for t, text in lines if 'text="bye"}' in text and "event" in text), None)
    if sent is not None and echoed is not None:
        print(f"command to event: {1000 * (echoed - sent):.0f} ms")
        check(echoed - sent < 2.0, "the echo of a command shows within a few pump intervals")
    else:
        check(False, "timing of the last command")

    left = sorted(os.path.relpath(os.path.join(d, f), sandbox) for d, _, fs in os.walk(sandbox) for f in fs)
    check(left == ["temp/exchange/cmd.txt", "temp/exchange/events.lua", "temp/exchange/state.lua",
                   "temp/quav_chat_boot.txt"], f"files left: {left}")

    if args.lua:
        check_lua = ('local f = assert(io.open(arg[1], "rb")) local body = f:read("a") f:close() '
                     'local ev = assert(load("return {" .. body .. "}"))() '
                     'local st = assert(loadfile(arg[2]))() '
                     'assert(#ev >= 5 and st.connected == false and st.nick == "bob" and #st.history == 1)')
        r = subprocess.run([args.lua, "-", os.path.join(exchange, "events.lua"), os.path.join(exchange, "state.lua")],
                           input=check_lua.encode(), capture_output=True)
        check(r.returncode == 0, "exchange files evaluate as Lua: " + r.stderr.decode("utf-8", "replace"))

    check_chinese_nick(args, host, int(port), temp, as_host_path)
    shutil.rmtree(sandbox, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
