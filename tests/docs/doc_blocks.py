#!/usr/bin/env python3
"""Runs the examples of the documentation, so that they cannot go stale.

usage:
  doc_blocks.py run --server SERVER --endpoint HOST:PORT --work DIR
                    [--lua CMD] [--cpath PATTERN] [--bin DIR] [--name NAME] FILE.md...
  doc_blocks.py help --server SERVER --endpoint HOST:PORT --version VERSION
                     --doc SERVER_MD --changelog CHANGELOG_MD

run: every ```lua block of the files, and every ```sh and ```python block
marked <!-- doctest: run -->, runs in a fresh process against a fresh
reference server (SERVER --listen HOST:PORT, started once the endpoint is
free). A Lua block runs as one chunk, with package.cpath led by PATTERN when
given; a shell block runs in bash with the --bin folder first on PATH and TEMP
set to a private directory; a Python block runs in this script's interpreter,
with the server's address ("127.100.100.1", 14562) replaced by the one of
--endpoint. The process must exit 0, and every expectation of the block must
show in its output, in order, each on a later output line than the one
before: the text after "--> " (Lua) or "# --> " (shell, Python) at the end of
a line, compared with runs of blanks as one blank. An HTML comment on the line
right before the opening fence directs the run (several directives are
separated by ";"):
  <!-- doctest: frame=NAME -->   after the block, call NAME() every 20 ms
                                 until the expectations have been printed
                                 (at most seconds=N, default 20)
  <!-- doctest: skip -->         not run
  <!-- doctest: name=X -->       a name for --name, which runs only that block
  <!-- doctest: auth -->         the server requires join tokens: a key file
                                 chat.key is written into the block's working
                                 directory and given to the server with
                                 --auth-key-file, and CHAT_TOKEN in the
                                 block's environment holds a token of it
                                 (SERVER token, sub 42, nick 阿明)
The directives sample, client and server mark the blocks that
docs_samples_test.cpp checks against the library; this runner passes over them.
Lua blocks that load the module are stopped with its stop() at the end.
--lua is the interpreter command (default lua5.4), split on blanks; it runs
with the work directory as its current directory and the chunk's file name
relative to it, so a Windows interpreter under Wine needs no path mapping.

help: SERVER --help must print the ```text block marked <!-- doctest: help -->
of SERVER_MD (with the build's default endpoint in place of
127.100.100.1:14562), the options table of SERVER_MD must list exactly the
options of --help, --version must print "quav_chat_server VERSION", and the
newest entry of CHANGELOG_MD must be VERSION.

Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time

DOC_ENDPOINT = "127.100.100.1:14562"
DIRECTIVE = re.compile(r"^<!--\s*doctest:\s*(.*?)\s*-->\s*$")


class Block:
    def __init__(self, path, line, info, text, directive):
        self.path = path
        self.line = line          # line number of the opening fence
        self.info = info          # the fence's info string, e.g. "lua" or "json server"
        self.text = text
        self.options = parse_directive(directive)

    def where(self):
        return "%s:%d" % (self.path, self.line)


def parse_directive(text):
    options = {}
    if text is None:
        return options
    for part in text.split(";"):
        part = part.strip()
        if not part:
            continue
        key, _, value = part.partition("=")
        options[key.strip()] = value.strip()
    return options


def read_blocks(path):
    """Every fenced block of a Markdown file, with the directive before it."""
    blocks = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            info = line[3:].strip()
            start = i
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            directive = None
            if start > 0:
                m = DIRECTIVE.match(lines[start - 1])
                if m:
                    directive = m.group(1)
            blocks.append(Block(path, start + 1, info, "\n".join(body) + "\n", directive))
        i += 1
    return blocks


def normalize(text):
    return " ".join(text.split())


def expectations(block, marker):
    found = []
    for line in block.text.split("\n"):
        pos = line.find(marker)
        if pos >= 0:
            found.append(normalize(line[pos + len(marker):]))
    return found


def missing_expectations(expected, output):
    """The expectations not met, in order, by the lines of output."""
    lines = [normalize(l) for l in output.split("\n")]
    k = 0
    for line in lines:
        if k < len(expected) and expected[k] in line:
            k += 1
    return expected[k:]


def endpoint_busy(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Server:
    """The reference server on the built-in endpoint, for one block."""

    def __init__(self, path, endpoint, log_path):
        self.path = path
        self.endpoint = endpoint
        self.host, port = endpoint.rsplit(":", 1)
        self.port = int(port)
        self.log_path = log_path
        self.proc = None

    def start(self, extra_args=()):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if endpoint_busy(self.host, self.port):
                time.sleep(0.2)  # another test holds the endpoint for a while
                continue
            log = open(self.log_path, "wb")
            self.proc = subprocess.Popen([self.path, "--listen", self.endpoint] + list(extra_args), stderr=log,
                                         stdin=subprocess.DEVNULL)
            log.close()
            for _ in range(100):
                with open(self.log_path, "rb") as f:
                    if b"listening on " + self.endpoint.encode() in f.read():
                        return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
            self.stop()
        raise RuntimeError("the reference server could not listen on " + self.endpoint)

    def stop(self):
        if self.proc:
            stop_process(self.proc)
        self.proc = None


def verdict(what, failures, started):
    """Prints each failure and how WHAT ended after the monotonic time
    started; the exit status, 1 when anything failed."""
    for f in failures:
        print("FAIL " + f)
    print("%s %s in %.1f s" % (what, "failed" if failures else "passed", time.monotonic() - started))
    return 1 if failures else 0


def stop_process(proc):
    """SIGTERM, then SIGKILL if the process has not ended within 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def lua_prelude(cpath):
    # One line, so that line k of the block is line k + 1 of the chunk.
    parts = ["__doctest_out = {}",
             "do local p = print; print = function(...) local t = table.pack(...) "
             "for i = 1, t.n do t[i] = tostring(t[i]) end "
             "__doctest_out[#__doctest_out + 1] = table.concat(t, ' ') return p(...) end end"]
    if cpath:
        parts.append("package.cpath = %s .. ';' .. package.cpath" % lua_string(cpath))
    return " ".join(p + ";" for p in parts)


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def lua_driver(frame, expected, seconds):
    lines = []
    if frame:
        lines += [
            "do",
            "  local frame = %s" % frame,
            "  local expected = {%s}" % ", ".join(lua_string(e) for e in expected),
            "  local has_socket, socket = pcall(require, 'socket')",
            "  local now = has_socket and socket.gettime or os.clock",
            "  local function sleep(s)",
            "    if has_socket then socket.sleep(s) return end",
            "    local till = now() + s",
            "    while now() < till do end",
            "  end",
            "  local function norm(s) return (s:gsub('%s+', ' '):gsub('^ ', ''):gsub(' $', '')) end",
            "  local function all_seen()",
            "    local k = 1",
            "    for _, line in ipairs(__doctest_out) do",
            "      if k <= #expected and norm(line):find(expected[k], 1, true) then k = k + 1 end",
            "    end",
            "    return k > #expected",
            "  end",
            "  local deadline = now() + %d" % seconds,
            "  repeat frame() sleep(0.02) until all_seen() or now() > deadline",
            "end",
        ]
    lines += ["do local m = package.loaded['quav_chat_net'] if type(m) == 'table' then m.stop() end end"]
    return "\n".join(lines) + "\n"


# The key of blocks marked auth: 64 hex digits, as `openssl rand -hex 32` prints.
DOC_AUTH_KEY = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"


def prepare_auth(work, args, env):
    """Writes the key file of an auth block and mints its CHAT_TOKEN; the
    server's extra arguments."""
    key_file = os.path.join(work, "chat.key")
    with open(key_file, "w") as f:
        f.write(DOC_AUTH_KEY + "\n")
    os.chmod(key_file, 0o600)  # the server refuses keys others may read
    env["CHAT_TOKEN"] = subprocess.run([args.server, "token", "--key-file", key_file, "--sub", "42", "--nick", "阿明",
                                        "--ttl", "3600"], capture_output=True, check=True).stdout.decode().strip()
    return ["--auth-key-file", key_file]


def run_block(block, index, args, server):
    kind = block.info if block.info in ("sh", "python") else "lua"
    marker = "--> " if kind == "lua" else "# --> "
    expected = expectations(block, marker)
    seconds = int(block.options.get("seconds", "20"))
    work = os.path.join(args.work, "block%02d" % index)
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    server_args = prepare_auth(work, args, env) if "auth" in block.options else []
    if kind == "lua":
        name = "block.lua"
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(lua_prelude(args.cpath) + "\n" + block.text + lua_driver(block.options.get("frame"), expected,
                                                                           seconds))
        command = shlex.split(args.lua) + [name]
    elif kind == "python":
        host, port = args.endpoint.rsplit(":", 1)
        name = "block.py"
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(block.text.replace('"127.100.100.1", 14562', '"%s", %s' % (host, port)))
        command = [sys.executable, name]
    else:
        temp = os.path.join(work, "tmp")
        os.makedirs(temp, exist_ok=True)
        env["TEMP"] = temp
        if args.bin:
            env["PATH"] = args.bin + os.pathsep + env["PATH"]
        command = ["bash", "-eo", "pipefail", "-c", block.text]
    server.start(server_args)
    try:
        proc = subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=seconds + 40)
        status, out, err = proc.returncode, proc.stdout.decode("utf-8", "replace"), \
            proc.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        status, out, err = "timeout", (e.stdout or b"").decode("utf-8", "replace"), \
            (e.stderr or b"").decode("utf-8", "replace")
    finally:
        server.stop()
    missing = missing_expectations(expected, out)
    ok = status == 0 and not missing
    print("%s %s (%s block, %d expectations)" % ("ok  " if ok else "FAIL", block.where(), kind, len(expected)))
    if not ok:
        print("  exit status: %s" % status)
        for m in missing:
            print("  not printed: %s" % m)
        print("  ---- stdout\n" + out + "  ---- stderr\n" + err)
    return ok


def command_run(args):
    os.makedirs(args.work, exist_ok=True)
    server = Server(args.server, args.endpoint, os.path.join(args.work, "server.log"))
    results = []
    index = 0
    for path in args.files:
        for block in read_blocks(path):
            runnable = block.info == "lua" or (block.info in ("sh", "python") and "run" in block.options)
            if not runnable or "skip" in block.options:
                continue
            if args.name and block.options.get("name") != args.name:
                continue
            index += 1
            results.append(run_block(block, index, args, server))
    if not results:
        print("no block to run")
        return 1
    print("%d of %d blocks passed" % (results.count(True), len(results)))
    return 0 if all(results) else 1


def option_names(text):
    return sorted(set(re.findall(r"^\s+(--[a-z][a-z-]*)", text, re.M)))


def command_help(args):
    failures = []
    actual = subprocess.run([args.server, "--help"], capture_output=True, check=True).stdout.decode("utf-8")
    actual = actual.replace(args.endpoint, DOC_ENDPOINT)
    blocks = [b for b in read_blocks(args.doc) if "help" in b.options]
    if len(blocks) != 1:
        failures.append("%s: expected one block marked help, found %d" % (args.doc, len(blocks)))
    elif blocks[0].text != actual:
        failures.append("%s: the help block differs from quav_chat_server --help, which prints:\n%s"
                        % (blocks[0].where(), actual))

    with open(args.doc, encoding="utf-8") as f:
        doc = f.read()
    table = sorted(set(re.findall(r"^\| `(--[a-z][a-z-]*)", doc, re.M)))
    if table != option_names(actual):
        failures.append("%s: options table lists %s, --help has %s" % (args.doc, table, option_names(actual)))

    version = subprocess.run([args.server, "--version"], capture_output=True, check=True).stdout.decode("utf-8")
    if version != "quav_chat_server %s\n" % args.version:
        failures.append("--version printed %r, the build's version is %s" % (version, args.version))

    with open(args.changelog, encoding="utf-8") as f:
        entries = re.findall(r"^## \[?([0-9][^\]\s]*)", f.read(), re.M)
    if not entries or entries[0] != args.version:
        failures.append("%s: newest entry is %s, the build's version is %s"
                        % (args.changelog, entries[0] if entries else "missing", args.version))

    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok   --help, the options table, --version and the changelog agree on version %s" % args.version)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--server", required=True)
    run.add_argument("--endpoint", required=True)
    run.add_argument("--work", required=True)
    run.add_argument("--lua", default="lua5.4")
    run.add_argument("--cpath")
    run.add_argument("--bin")
    run.add_argument("--name")
    run.add_argument("files", nargs="+")
    help_ = sub.add_parser("help")
    help_.add_argument("--server", required=True)
    help_.add_argument("--endpoint", required=True)
    help_.add_argument("--version", required=True)
    help_.add_argument("--doc", required=True)
    help_.add_argument("--changelog", required=True)
    args = parser.parse_args()
    return command_run(args) if args.command == "run" else command_help(args)


if __name__ == "__main__":
    sys.exit(main())
