#!/usr/bin/env python3
"""Join tokens end to end: the reference server with --auth-key-file on a free
port and the module, built with the endpoint override, pointed at it through
QUAV_CHAT_SERVER; then the product module, built without the override, which
must ignore the variable.

usage:
  run_identity.py --server SERVER --work DIR --client KIND:DIR --release KIND:DIR
                  [--lua LUA] [--lua-win LUA_EXE] [--lua-env VAR=VALUE...]
                  [--ipc-host IPC_HOST]

KIND is linux (DIR holds quav_chat_net.so, run by LUA, default lua5.4) or
windows (DIR holds quav_chat_net.dll, run by LUA_EXE under Wine, default the
project's Lua 5.4 lua.exe). --client
is the override build, --release the product. --lua-env words go before the
Linux Lua command only. --ipc-host is the file-exchange host of the client's
kind (ipc_host, or ipc_host.exe run under Wine).

The server has the public channel trade (交易) and names team channels 队伍.

Runs, each a fresh Lua process of tests/identity/identity.lua:
  tokens        QUAV_CHAT_SERVER=127.0.0.1:PORT: missing, forged, foreign,
                malformed, incomplete and expired tokens refused with their
                texts; valid ones (either key, 2047 bytes) joined under the
                token's nickname; nick changes refused; a 2048-byte token
                refused by start; an account signed in elsewhere (a socket
                held by this script) displaced
  connect       QUAV_CHAT_SERVER=localhost:PORT, a DNS name
  unresolvable  QUAV_CHAT_SERVER=quav-chat.invalid:PORT
  ignored       the release module with QUAV_CHAT_SERVER=127.0.0.1:PORT: the
                server sees no connection
  channels      a token with the team channel team:1: both channels listed,
                trade joined and left, a line in each, a whisper to bea (a
                peer this script holds in the team, which answers with a
                whisper and a team line); bea gets the team line and the
                whisper, never the trade line
  ipc channels  the same through ipc_host's file exchange (with --ipc-host)
The server's log and the clients' output must never hold a token.

Exit status 0 when all passed, 77 when a module is not built, 1 otherwise.
"""
import argparse
import base64
import collections
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "docs"))
from doc_blocks import stop_process  # noqa: E402
KEY = b"identity-test-key-0123456789abcdef-first"
SECOND_KEY = b"identity-test-key-0123456789abcdef-second"
OTHER_KEY = b"a-key-the-server-does-not-know-0123456789"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sign(key, payload_text):
    first = b64url(payload_text.encode("utf-8"))
    return first + "." + b64url(hmac.new(key, first.encode("ascii"), hashlib.sha256).digest())


def token(sub, nick, ttl=600, key=KEY, extra=""):
    exp = int(time.time()) + ttl
    return sign(key, '{"sub":%s,"nick":%s,"exp":%d%s}' % (json.dumps(sub), json.dumps(nick, ensure_ascii=False),
                                                         exp, extra))


def padded(sub, nick, length):
    """A valid token of exactly length bytes, padded with a member the server
    does not read."""
    for n in range(length):
        t = token(sub, nick, extra=',"pad":"%s"' % ("p" * n))
        if len(t) >= length:
            return t if len(t) == length else None
    return None


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


TEAM = ',"channels":["team:1"]'


def write_cases(path, cases):
    valid = token("1", "阿明")
    team = token("1", "阿明", extra=TEAM)
    good_first, good_mac = valid.split(".")
    # The signature's first character (its last one has unused bits).
    flipped = good_first + "." + ("B" if good_mac[0] == "A" else "A") + good_mac[1:]
    longest = next(t for t in (padded("9", "长", 2047), padded("9", "长长", 2047), padded("9", "长长长", 2047)) if t)
    too_long = longest + "x"
    refused = [
        ("no_token", "", "身份验证失败"),
        ("bad_signature", flipped, "身份验证失败"),
        ("other_key", token("1", "阿明", key=OTHER_KEY), "身份验证失败"),
        ("malformed_base64", "*" + good_first[1:] + "." + good_mac, "身份验证失败"),
        ("missing_fields", sign(KEY, '{"sub":"1"}'), "身份验证失败"),
        ("expired", token("1", "阿明", ttl=-10), "登录已过期，请重新进入游戏"),
    ]
    accepted = [
        ("second_key", token("2", "小红", key=SECOND_KEY), "小红"),
        ("token_of_2047_bytes", longest, "长"),
        ("signed_in_elsewhere", token("7", "新设备"), "新设备"),
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("return {\n  valid = %s,\n  team = %s,\n  too_long = %s,\n  refused = {\n"
                % (lua_string(valid), lua_string(team), lua_string(too_long)))
        for name, t, text in refused:
            f.write("    { name = %s, token = %s, text = %s },\n" % (lua_string(name), lua_string(t), lua_string(text)))
        f.write("  },\n  accepted = {\n")
        for name, t, nick in accepted:
            f.write("    { name = %s, token = %s, nick = %s },\n" % (lua_string(name), lua_string(t), lua_string(nick)))
        f.write("  },\n}\n")
    cases["tokens"] = [valid, team, too_long, longest] + [t for _, t, _ in refused + accepted if t]
    cases["team"] = team


class Server:
    def __init__(self, path, work):
        self.log_path = os.path.join(work, "server.log")
        with open(os.path.join(work, "chat.key"), "wb") as f:
            f.write(KEY + b"\n" + SECOND_KEY + b"\n")
        os.chmod(os.path.join(work, "chat.key"), 0o600)  # the server refuses keys others may read
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([path, "--listen", "127.0.0.1:0", "--auth-key-file", os.path.join(work, "chat.key"),
                                      "--channel", "trade=交易", "--channel-prefix", "team:=队伍"],
                                     stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.port = None
        for _ in range(200):
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.log())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("FAIL the server did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def connections(self):
        return len(re.findall(r"\bconnect \d+", self.log()))

    def stop(self):
        stop_process(self.proc)


class TeamPeer:
    """bea, in the team channel team:1 and speaking both additions, on a
    thread: answers each whisper of 阿明 with a whisper and a team line (the
    N-th "收到 ack-N": the team's history keeps the earlier ones), and keeps
    every line the server sent it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.lines = []
        self.answers = 0
        self.send({"type": "hello", "nick": "x", "client": "test", "version": "1", "token": token("2", "bea", extra=TEAM)})
        self.send({"type": "features", "features": ["channels", "whisper"]})
        self.reader = self.sock.makefile("rb")
        while json.loads(self.reader.readline()).get("type") != "channels":
            pass
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, message):
        self.sock.sendall((json.dumps(message, ensure_ascii=False) + "\n").encode("utf-8"))

    def run(self):
        try:
            for raw in self.reader:
                line = json.loads(raw)
                self.lines.append(line)
                if line.get("type") == "whisper" and line.get("from") == "阿明":
                    self.answers += 1
                    self.send({"type": "whisper", "to": "阿明", "text": "在，阿明"})
                    self.send({"type": "chat", "text": "收到 ack-%d" % self.answers, "channel": "team:1"})
        except (OSError, ValueError):
            pass

    def check(self, failures, runs):
        """What bea got from runs clients of 阿明: the team lines and the
        whispers, no trade line."""
        def count(pred):
            return sum(1 for line in self.lines if pred(line))
        team = count(lambda l: l.get("type") == "chat" and l.get("text") == "集合" and l.get("channel") == "team:1")
        whispers = count(lambda l: l.get("type") == "whisper" and l.get("from") == "阿明" and l.get("text") == "在吗")
        if team != runs or whispers != runs:
            failures.append("bea got %d team lines and %d whispers of 阿明, not %d each" % (team, whispers, runs))
        if count(lambda l: l.get("text") == "卖剑"):
            failures.append("bea, not in trade, got its line")

    def close(self):
        self.sock.close()


# The interpreters the clients run in and the words put before the native one.
LuaHost = collections.namedtuple("LuaHost", "native win env")


def lua_command(client, script_args, lua):
    kind, folder = client.split(":", 1)
    script = os.path.join(HERE, "identity.lua")
    netlib = os.path.join(ROOT, "tests", "net", "lua")
    if kind == "windows":
        z = lambda p: "Z:" + p
        return [os.path.join(ROOT, "scripts", "wine-run"), lua.win,
                z(script)] + [script_args[0], z(script_args[1]), z(netlib), z(folder)]
    return ["env"] + lua.env + [lua.native, script] + [script_args[0], script_args[1], netlib, folder]


CLIENT_TIMEOUT_S = 150


def run_client(command, endpoint, script=None):
    """Runs a client pointed at endpoint, script (bytes) on its stdin; its
    exit status ("timeout" after CLIENT_TIMEOUT_S) and output."""
    env = dict(os.environ, QUAV_CHAT_SERVER=endpoint)
    try:
        proc = subprocess.run(command, env=env, input=script, stdin=None if script else subprocess.DEVNULL,
                              capture_output=True, timeout=CLIENT_TIMEOUT_S)
        return proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return "timeout", ((e.stdout or b"") + (e.stderr or b"")).decode("utf-8", "replace")


def describe_failure(status, out, mode, command):
    """What a failed client run says of itself: its exit status (a signal
    by name), and whether the Lua script ever ran (identity.lua writes
    "started MODE" first, unbuffered)."""
    if isinstance(status, int) and status < 0:
        how = "killed by %s" % signal.Signals(-status).name
    elif isinstance(status, int):
        how = "exit status %d (0x%x)" % (status, status & 0xff)
    else:
        how = "no exit within %d s" % CLIENT_TIMEOUT_S
    ran = ("the script ran" if "started " + mode in out
           else "the script never ran: the interpreter (under Wine, the Wine start) failed before it")
    return "%s, %s; command: %s" % (how, ran, " ".join(command))


def run_lua(name, client, mode, cases_path, endpoint, lua, outputs):
    command = lua_command(client, [mode, cases_path], lua)
    started = time.monotonic()
    status, out = run_client(command, endpoint)
    if status != 0 and client.startswith("windows:") and "started " + mode not in out:
        # Under many Wine starts at once, Wine now and then ends a program
        # before it runs anything (exit status 1, no output). The script never
        # started, so nothing of the case has happened yet: start it once more.
        print("  Wine start failed (%s); starting again" % describe_failure(status, out, mode, command))
        status, out = run_client(command, endpoint)
    outputs.append(out)
    ok = status == 0
    print("%s %s (%s, %.1f s)" % ("ok  " if ok else "FAIL", name, client.split(":")[0], time.monotonic() - started))
    print("  " + out.strip().replace("\n", "\n  "))
    if not ok:
        print("  " + describe_failure(status, out, mode, command))
    return ok


def run_ipc_host(ipc_host, client, cases, endpoint, work, outputs, ack):
    """The channels run through the file exchange: ipc_host on the client's
    library with the team token; its output must show each kind of line,
    until bea's team line "收到 ack-ACK"."""
    kind, folder = client.split(":", 1)
    temp = os.path.join(work, "ipc-temp")
    os.makedirs(temp, exist_ok=True)
    lib = os.path.join(folder, "quav_chat_net.dll" if kind == "windows" else "quav_chat_net.so")
    command = [ipc_host, "--lib", lib, "--temp", temp]
    if kind == "windows":
        win = lambda p: "Z:" + p.replace("/", "\\")
        command = [os.path.join(ROOT, "scripts", "wine-run"), ipc_host, "--lib", win(lib), "--temp", win(temp)]
    command += ["--token", cases["team"], "--overlay", "0", "--wait-ms", "20000", "--until", "ack-%d" % ack]
    script = "\n".join([':wait id="trade",name="交易",joinable=true,member=false', "JOIN\ttrade",
                        ':wait id="trade",name="交易",joinable=true,member=true', "CHANNEL\ttrade\t卖剑",
                        "CHANNEL\tteam:1\t集合", "WHISPER\tbea\t在吗", ""])
    started = time.monotonic()
    status, out = run_client(command, endpoint, script.encode("utf-8"))
    outputs.append(out)
    events = [line for line in out.splitlines() if line.startswith("event ")]
    wanted = {"the trade line": ['text="卖剑"', 'channel="trade"'], "the team line": ['text="集合"', 'channel="team:1"'],
              "the whisper's echo": ['type="whisper"', 'from="阿明"', 'to="bea"', 'text="在吗"'],
              "bea's whisper": ['type="whisper"', 'from="bea"', 'to="阿明"', 'text="在，阿明"', "mention=true"],
              "bea's team line": ['nick="bea"', 'text="收到 ack-%d"' % ack, 'channel="team:1"']}
    missing = [what for what, parts in wanted.items() if not any(all(p in e for p in parts) for e in events)]
    ok = status == 0 and not missing
    print("%s ipc channels (%s, %.1f s)" % ("ok  " if ok else "FAIL", kind, time.monotonic() - started))
    if not ok:
        print("  exit status %s, missing %s, output:\n  %s" % (status, ", ".join(missing) or "nothing",
                                                               out.strip().replace("\n", "\n  ")))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--lua", default="lua5.4")
    parser.add_argument("--lua-win", default=os.path.join(ROOT, "build", "deps", "lua-win64", "lua.exe"))
    parser.add_argument("--lua-env", nargs="*", default=[])
    parser.add_argument("--ipc-host")
    args = parser.parse_args()
    lua = LuaHost(args.lua, args.lua_win, args.lua_env)
    for spec in (args.client, args.release):
        kind, folder = spec.split(":", 1)
        module = os.path.join(folder, "quav_chat_net.dll" if kind == "windows" else "quav_chat_net.so")
        if not os.path.isfile(module):
            print("skipped: %s is not built" % module)
            return 77
    os.makedirs(args.work, exist_ok=True)
    cases = {}
    cases_path = os.path.join(args.work, "cases.lua")
    write_cases(cases_path, cases)
    server = Server(args.server, args.work)
    failures = []
    outputs = []
    try:
        # The account of sub 7 is already in the room when the client joins
        # with it.
        holder = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        holder.sendall((json.dumps({"type": "hello", "nick": "x", "token": token("7", "老设备")}) + "\n").encode())
        held = holder.makefile("rb")
        if json.loads(held.readline()).get("nick") != "老设备":
            failures.append("the holder did not join")
        endpoint = "127.0.0.1:%d" % server.port
        if not run_lua("tokens", args.client, "tokens", cases_path, endpoint, lua, outputs):
            failures.append("token cases")
        # Until the holder's displacement, every line it got is a room line.
        displaced, closed = None, False
        try:
            for raw in held:
                line = json.loads(raw)
                if line.get("type") == "error":
                    displaced = line.get("text")
                    break
            closed = held.read() == b""
        except OSError:
            pass
        if displaced != "你的账号已在别处登录" or not closed:
            failures.append("the older connection of sub 7 was told %r and not closed" % displaced)
        holder.close()
        if not run_lua("connect by DNS name", args.client, "connect", cases_path, "localhost:%d" % server.port,
                       lua, outputs):
            failures.append("localhost")
        if not run_lua("unresolvable name", args.client, "unresolvable", cases_path,
                       "quav-chat.invalid:%d" % server.port, lua, outputs):
            failures.append("an unresolvable name")
        before = server.connections()
        if not run_lua("release build ignores the override", args.release, "ignored", cases_path, endpoint,
                       lua, outputs):
            failures.append("the release build")
        if server.connections() != before:
            failures.append("the release build connected to the override's endpoint")
        bea = TeamPeer(server.port)
        runs = 1
        if not run_lua("channels", args.client, "channels", cases_path, endpoint, lua, outputs):
            failures.append("channels and whispers")
        if args.ipc_host:
            runs += 1
            if not run_ipc_host(args.ipc_host, args.client, cases, endpoint, args.work, outputs, runs):
                failures.append("channels and whispers through ipc_host")
        time.sleep(0.5)  # the last lines on their way to bea
        bea.check(failures, runs)
        bea.close()
    finally:
        server.stop()
    log = server.log()
    for t in cases["tokens"]:
        for text, where in [(log, "the server's log")] + [(o, "a client's output") for o in outputs]:
            if t[:24] in text:
                failures.append("a token shows in %s" % where)
    for f in sorted(set(failures)):
        print("FAIL " + f)
    if failures:
        print("---- server log\n" + log)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
