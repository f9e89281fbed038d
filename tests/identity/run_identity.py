#!/usr/bin/env python3
"""Join tokens end to end: the reference server with --auth-key-file on a free
port and the module, built with the endpoint override, pointed at it through
QUAV_CHAT_SERVER; then the product module, built without the override, which
must ignore the variable.

usage:
  run_identity.py --server SERVER --work DIR --client KIND:DIR --release KIND:DIR
                  [--lua LUA] [--lua-win LUA_EXE] [--lua-env VAR=VALUE...]

KIND is linux (DIR holds quav_chat_net.so, run by LUA, default lua5.4) or
windows (DIR holds quav_chat_net.dll, run by LUA_EXE under Wine, default the
project's Lua 5.4 lua.exe). --client
is the override build, --release the product. --lua-env words go before the
Linux Lua command only.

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
import socket
import subprocess
import sys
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


def write_cases(path, cases):
    valid = token("1", "阿明")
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
        f.write("return {\n  valid = %s,\n  too_long = %s,\n  refused = {\n" % (lua_string(valid), lua_string(too_long)))
        for name, t, text in refused:
            f.write("    { name = %s, token = %s, text = %s },\n" % (lua_string(name), lua_string(t), lua_string(text)))
        f.write("  },\n  accepted = {\n")
        for name, t, nick in accepted:
            f.write("    { name = %s, token = %s, nick = %s },\n" % (lua_string(name), lua_string(t), lua_string(nick)))
        f.write("  },\n}\n")
    cases["tokens"] = [valid, too_long, longest] + [t for _, t, _ in refused + accepted if t]


class Server:
    def __init__(self, path, work):
        self.log_path = os.path.join(work, "server.log")
        with open(os.path.join(work, "chat.key"), "wb") as f:
            f.write(KEY + b"\n" + SECOND_KEY + b"\n")
        os.chmod(os.path.join(work, "chat.key"), 0o600)  # the server refuses keys others may read
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([path, "--listen", "127.0.0.1:0", "--auth-key-file",
                                      os.path.join(work, "chat.key")], stderr=log, stdin=subprocess.DEVNULL)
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


def run_lua(name, client, mode, cases_path, endpoint, lua, outputs):
    env = dict(os.environ, QUAV_CHAT_SERVER=endpoint)
    command = lua_command(client, [mode, cases_path], lua)
    started = time.monotonic()
    try:
        proc = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=150)
        status, out = proc.returncode, (proc.stdout + proc.stderr).decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        status, out = "timeout", ((e.stdout or b"") + (e.stderr or b"")).decode("utf-8", "replace")
    outputs.append(out)
    ok = status == 0
    print("%s %s (%s, %.1f s)" % ("ok  " if ok else "FAIL", name, client.split(":")[0], time.monotonic() - started))
    print("  " + out.strip().replace("\n", "\n  "))
    if not ok:
        print("  exit status %s of: %s" % (status, " ".join(command)))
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
