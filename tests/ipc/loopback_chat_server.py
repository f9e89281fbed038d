#!/usr/bin/env python3
"""A minimal chat server for the file-exchange end-to-end test.

Speaks newline-delimited JSON on a loopback address:
  hello -> welcome (nick, online, users, one history entry)
  chat  -> chat with id and ts, sent to every client (the sender included)
  nick  -> nick_ok to the sender
  who   -> system message with the user list
  ping  -> nothing
Every line received is kept in `received` as (client number, decoded object).

Run alone:  loopback_chat_server.py [--endpoint 127.100.100.1:14562]
"""
import argparse
import json
import socket
import threading
import time


class LoopbackChatServer:
    def __init__(self, host, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.lock = threading.Lock()
        self.clients = {}  # socket -> nick
        self.received = []
        self.next_id = 100
        self.client_count = 0
        self.running = True

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.running = False
        self.sock.close()
        with self.lock:
            for c in list(self.clients):
                c.close()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.client_count += 1
                number = self.client_count
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _send(self, conn, obj):
        try:
            conn.sendall((json.dumps(obj, ensure_ascii=False) + "\n").encode("utf-8"))
        except OSError:
            pass

    def _users(self):
        return sorted(self.clients.values())

    def _serve(self, conn, number):
        pending = b""
        conn.settimeout(60)
        while self.running:
            try:
                data = conn.recv(65536)
            except OSError:
                break
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    msg = json.loads(line.decode("utf-8"))
                except ValueError:
                    continue
                with self.lock:
                    self.received.append((number, msg))
                self._handle(conn, msg)
        with self.lock:
            self.clients.pop(conn, None)
        conn.close()

    def _handle(self, conn, msg):
        kind = msg.get("type")
        with self.lock:
            if kind == "hello":
                self.clients[conn] = msg.get("nick", "")
                reply = [(conn, {"type": "welcome", "nick": self.clients[conn], "online": len(self.clients),
                                 "users": self._users(),
                                 "history": [{"id": 1, "ts": 1700000000, "nick": "server",
                                              "text": "welcome to the loopback room"}]})]
            elif kind == "chat" and conn in self.clients:
                self.next_id += 1
                out = {"type": "chat", "id": self.next_id, "ts": int(time.time()),
                       "nick": self.clients[conn], "text": msg.get("text", "")}
                reply = [(c, out) for c in self.clients]
            elif kind == "nick" and conn in self.clients:
                self.clients[conn] = msg.get("nick", "")
                reply = [(conn, {"type": "nick_ok", "nick": self.clients[conn], "online": len(self.clients),
                                 "users": self._users()})]
            elif kind == "who":
                reply = [(conn, {"type": "system", "text": "在线: " + ", ".join(self._users()),
                                 "online": len(self.clients), "users": self._users()})]
            else:
                reply = []
        for c, obj in reply:
            self._send(c, obj)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--endpoint", default="127.100.100.1:14562")
    args = parser.parse_args()
    host, port = args.endpoint.rsplit(":", 1)
    server = LoopbackChatServer(host, int(port))
    server.start()
    print(f"listening on {host}:{port}", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    main()
