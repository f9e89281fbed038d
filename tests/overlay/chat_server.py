#!/usr/bin/env python3
"""A small scriptable chat server for the overlay tests.

Speaks the client's JSON-lines protocol: hello -> welcome, chat -> the line
echoed to every client as a chat message with id and ts, nick -> nick_ok,
who -> presence. Every received line is recorded (in memory and, when asked,
appended to a file).

Modes, switchable while running:
  normal  answer as above
  silent  accept and read, never answer (the client stays "connecting")
  drop    accept and close at once (the client goes "disconnected")
Switching mode closes the open connections so the client reconnects into it.

Used as a module by overlay_test.py, or standalone:
  chat_server.py [--host 127.100.100.1] [--port 14562] [--record FILE] [--users a,b]
"""
import argparse
import json
import socket
import threading
import time


class ChatServer:
    def __init__(self, host="127.100.100.1", port=14562, record_path=None, extra_users=(), accept_nicks=None):
        self.host = host
        # When set, a hello with another nickname is refused (the connection is
        # closed), so clients of other test runs that find this endpoint never
        # mix with the one under test. Accepted nick changes join the set.
        self.accept_nicks = set(accept_nicks) if accept_nicks is not None else None
        self.port = port
        self.record_path = record_path
        self.extra_users = list(extra_users)
        self.mode = "normal"
        self.lines = []  # every received line, decoded
        self.lock = threading.Lock()
        self.clients = {}  # socket -> nick
        self.next_id = 1
        self.listener = None
        self.stopping = False
        self.thread = None

    # ---- lifecycle --------------------------------------------------------
    def start(self, bind_timeout=30.0):
        """Binds (retrying while another test run holds the endpoint)."""
        deadline = time.monotonic() + bind_timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((self.host, self.port))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        s.listen(8)
        s.settimeout(0.2)
        self.listener = s
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        if self.thread:
            self.thread.join(5)
        if self.listener:
            self.listener.close()
        self._close_clients()

    def set_mode(self, mode):
        assert mode in ("normal", "silent", "drop")
        self.mode = mode
        self._close_clients()

    # ---- queries ----------------------------------------------------------
    def received(self, type_=None):
        with self.lock:
            out = list(self.lines)
        if type_ is None:
            return out
        result = []
        for line in out:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("type") == type_:
                result.append(msg)
        return result

    def users(self):
        with self.lock:
            names = [n for n in self.clients.values() if n]
        return names + self.extra_users

    # ---- sending ----------------------------------------------------------
    def broadcast(self, msg):
        data = (json.dumps(msg, ensure_ascii=False) + "\n").encode("utf-8")
        with self.lock:
            targets = list(self.clients)
        for c in targets:
            try:
                c.sendall(data)
            except OSError:
                pass

    def send_chat_from(self, nick, text, ts=None):
        with self.lock:
            msg_id = self.next_id
            self.next_id += 1
        self.broadcast({"type": "chat", "nick": nick, "text": text, "id": msg_id,
                        "ts": int(time.time()) if ts is None else ts})

    # ---- internals --------------------------------------------------------
    def _close_clients(self):
        with self.lock:
            targets = list(self.clients)
            self.clients.clear()
        for c in targets:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _record(self, line):
        with self.lock:
            self.lines.append(line)
        if self.record_path:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def _accept_loop(self):
        while not self.stopping:
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.mode == "drop":
                c.close()
                continue
            c.settimeout(0.2)
            with self.lock:
                self.clients[c] = ""
            threading.Thread(target=self._client_loop, args=(c,), daemon=True).start()

    def _send(self, c, msg):
        try:
            c.sendall((json.dumps(msg, ensure_ascii=False) + "\n").encode("utf-8"))
        except OSError:
            pass

    def _client_loop(self, c):
        pending = b""
        while not self.stopping:
            try:
                data = c.recv(65536)
            except socket.timeout:
                with self.lock:
                    if c not in self.clients:
                        return
                continue
            except OSError:
                break
            if not data:
                break
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                self._record(line)
                if self.mode == "normal":
                    self._answer(c, line)
        with self.lock:
            self.clients.pop(c, None)
        c.close()

    def _answer(self, c, line):
        try:
            msg = json.loads(line)
        except ValueError:
            return
        kind = msg.get("type")
        if kind == "hello":
            if self.accept_nicks is not None and msg.get("nick") not in self.accept_nicks:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            with self.lock:
                self.clients[c] = msg.get("nick", "")
            self._send(c, {"type": "welcome", "nick": msg.get("nick", ""),
                           "online": len(self.users()), "users": self.users()})
        elif kind == "chat":
            with self.lock:
                nick = self.clients.get(c, "")
            self.send_chat_from(nick, msg.get("text", ""))
        elif kind == "nick":
            if self.accept_nicks is not None:
                self.accept_nicks.add(msg.get("nick", ""))
            with self.lock:
                self.clients[c] = msg.get("nick", "")
            self._send(c, {"type": "nick_ok", "nick": msg.get("nick", ""),
                           "online": len(self.users()), "users": self.users()})
        elif kind == "who":
            self._send(c, {"type": "presence", "online": len(self.users()), "users": self.users()})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.100.100.1")
    ap.add_argument("--port", type=int, default=14562)
    ap.add_argument("--record")
    ap.add_argument("--users", default="", help="extra names listed as online")
    args = ap.parse_args()
    server = ChatServer(args.host, args.port, args.record, [u for u in args.users.split(",") if u]).start()
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    main()
