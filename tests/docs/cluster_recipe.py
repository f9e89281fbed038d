#!/usr/bin/env python3
"""Runs the one-machine cluster recipe of docs/cluster.md as written.

usage:
  cluster_recipe.py --doc CLUSTER_MD --bin DIR --endpoint HOST:PORT --work DIR

Every block marked <!-- doctest: file=NAME --> is written to WORK/NAME, then
the ```sh block marked <!-- doctest: recipe=cluster --> runs in bash in WORK,
with DIR (the folder of quav_chat_server) first on PATH: the real
redis-server, the nodes and HAProxy. The doc's endpoint 127.100.100.1:14562
stands for --endpoint. Three players then join through HAProxy on the
endpoint; one's chat line must reach the other two, and the nodes' admin
sockets must show the players on at least two nodes. Everything the recipe
started (one process group) is ended at the end.

Exit status 0 when the recipe works, 1 otherwise. Prints how long it took.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from doc_blocks import DOC_ENDPOINT, endpoint_busy, read_blocks, verdict  # noqa: E402


class Player:
    """A client through the balancer: hello, then lines of JSON."""

    def __init__(self, host, port, nick):
        self.sock = socket.create_connection((host, port), timeout=2)
        self.buffer = b""
        self.send({"type": "hello", "nick": nick, "client": "test"})

    def send(self, message):
        self.sock.sendall((json.dumps(message, ensure_ascii=False) + "\n").encode())

    def read_until(self, wanted, seconds=5):
        """The first line whose type is wanted (and, for a chat, whose text
        is the one given), or None within seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                message = json.loads(line)
                if all(message.get(k) == v for k, v in wanted.items()):
                    return message
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, OSError):
                return None
            if not chunk:
                return None
            self.buffer += chunk
        return None

    def close(self):
        self.sock.close()


def join(host, port, nick, seconds=20):
    """A player welcomed through the balancer, retried while the nodes and
    HAProxy come up (a connection HAProxy has no node for ends at once)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            player = Player(host, port, nick)
            if player.read_until({"type": "welcome"}, seconds=3):
                return player
            player.close()
        except OSError:
            pass
        time.sleep(0.2)
    return None


def end_group(shell):
    """SIGTERM to everything the recipe started, SIGKILL to what is left
    after 5 s (a node takes up to 2 s to tell its players)."""
    def signal_group(sig):
        try:
            os.killpg(shell.pid, sig)
            return True
        except ProcessLookupError:
            return False
    signal_group(signal.SIGTERM)
    shell.wait()
    deadline = time.monotonic() + 5
    while signal_group(0) and time.monotonic() < deadline:
        time.sleep(0.1)
    signal_group(signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    started = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    blocks = read_blocks(args.doc)
    recipe = [b for b in blocks if b.options.get("recipe") == "cluster" and b.info == "sh"]
    files = [b for b in blocks if "file" in b.options]
    if len(recipe) != 1 or not files:
        print("FAIL %s has no recipe=cluster shell block or no file= block" % args.doc)
        return 1
    for block in files:
        with open(os.path.join(args.work, block.options["file"]), "w", encoding="utf-8") as f:
            f.write(block.text.replace(DOC_ENDPOINT, args.endpoint))
    host, port = args.endpoint.rsplit(":", 1)
    port = int(port)
    while endpoint_busy(host, port) and time.monotonic() < started + 60:
        time.sleep(0.2)  # another test holds the endpoint for a while

    env = dict(os.environ, PATH=os.path.abspath(args.bin) + os.pathsep + os.environ.get("PATH", ""))
    log_path = os.path.join(args.work, "recipe.log")
    print("$ " + recipe[0].text.replace("\n", "\n$ ").rstrip("$ "), flush=True)
    with open(log_path, "wb") as log:
        shell = subprocess.Popen(["bash", "-c", recipe[0].text.replace(DOC_ENDPOINT, args.endpoint)], cwd=args.work,
                                 env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
    failures, players = [], []
    try:
        players = [join(host, port, nick) for nick in ["amy", "bob", "cat"]]
        if not all(players):
            failures.append("players were not welcomed through HAProxy on %s" % args.endpoint)
        else:
            players[0].send({"type": "chat", "text": "across the nodes"})
            for player in players[1:]:
                if not player.read_until({"type": "chat", "text": "across the nodes"}):
                    failures.append("a player did not hear a line sent through another node")
            holding = []
            for i in (1, 2, 3):
                who = subprocess.run(["quav_chat_server", "admin", "--socket", os.path.join(args.work, "node%d.sock" % i),
                                      "who"], env=env, capture_output=True, text=True, timeout=15)
                print("node%d: %s" % (i, (who.stdout + who.stderr).strip()))
                if who.returncode == 0 and not who.stdout.startswith("ok 0 "):
                    holding.append(i)
            if len(holding) < 2:
                failures.append("HAProxy put every player on one node (%s)" % holding)
        if shell.poll() is not None:
            failures.append("the recipe ended early (exit %d)" % shell.returncode)
    finally:
        for player in players:
            if player:
                player.close()
        end_group(shell)
    if failures:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            print(f.read())
        for i in (1, 2, 3):
            node_log = os.path.join(args.work, "node%d.log" % i)
            if os.path.exists(node_log):
                with open(node_log, encoding="utf-8", errors="replace") as f:
                    print("--- node%d.log\n%s" % (i, f.read()))
    return verdict("cluster recipe", failures, started)


if __name__ == "__main__":
    sys.exit(main())
