#!/usr/bin/env python3
"""A scripted chat server for the Lua-level network tests.

It listens on one address, plays a scenario for every connection, records
every line the client sends, and, once the client has sent the chat line
"__end__" and closed the connection, checks the record against what the
scenario expects. Exit status 0 when the record is as expected, 1 otherwise
(the differences go to stderr), 2 when the client never finished in time.

Scenarios:
  room      welcome after the hello, chat echoed with id and ts, nick answered
            with nick_ok, who with presence.
  faults    the room, plus a stream of malformed and awkward lines after the
            welcome, ended by a chat line "END".
  one_conn  the room; the whole run must use a single connection (the Lua
            state is closed and reopened in between).
  no_hello  the room; the client must never get as far as its hello (a TLS
            client that does not trust this server, or one given a plain
            server). Ends once the client has closed two connections.

With --tls CERT KEY every connection speaks TLS with that certificate.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

ROOM_TS = 1700000000


def raw_member(line, key):
    """The escaped text of a string member as the client wrote it."""
    opening = '"%s":"' % key
    at = line.find(opening)
    if at < 0:
        return ""
    out, i = [], at + len(opening)
    while i < len(line):
        ch = line[i]
        if ch == "\\" and i + 1 < len(line):
            out.append(line[i:i + 2])
            i += 2
            continue
        if ch == '"':
            break
        out.append(ch)
        i += 1
    return "".join(out)


def awkward_lines():
    """What the faults scenario sends after the welcome, as (bytes, piece) parts."""
    parts = [
        (b'garbage, not json\n{\n[1,2,3]\n{"type":5,"text":"number type"}\n', 0),
        (b'{"type":"chat","text":"unterminated\n', 0),
        (b'{"type":"cha\n{"type":"Chat","text":"case"}\n', 0),
        (b'{"type":"\\u0063\\u0068at","text":"escaped type"}\n', 0),
        (b'{"type":"chat","text":"crlf"}\r\n\n\r\n', 0),
        (b'{"type":"system","text":"one byte at a time"}\n', 1),
        (bytes((1 + (i * 37) % 255) if (1 + (i * 37) % 255) != 10 else 120 for i in range(3000)) + b"\n", 0),
        (b'{"type":"chat","nick":5,"text":"wrong types","id":"7","ts":"x"}\n', 0),
        (b'{"a":' + b"[" * 5000 + b"]" * 5000 + b',"type":"chat","text":"deep"}\n', 0),
    ]
    # A zero byte ends its own line's text only.
    parts.append((b'{"type":"chat","text":"nul\x00hidden"}\n', 0))
    # 20000 bytes: applied whole (its text cut to 1023 bytes). Then a line
    # longer than the client's 512 KiB limit, sent in two parts: dropped whole,
    # its tail included.
    head = b'{"type":"chat","text":"'
    parts.append((head + b"A" * (20000 - len(head) - 3) + b'"}\n', 0))
    parts.append((head + b"A" * (512 * 1024 + 1000 - len(head)), 0))
    parts.append((b"PAUSE", 0))
    tail = b'{"type":"chat","text":"tail'
    parts.append((tail + b"B" * (3618 - len(tail) - 3) + b'"}\n', 0))
    parts.append((b'{"type":"welcome","online":7,"history":[{"nick":"h","text":"replaced","id":9,"ts":5}]}\n', 0))
    parts.append((b'{"type":"error","text":"bad thing"}\n{"type":"error"}\n', 0))
    parts.append((b'{"type":"system","online":5}\n{"type":"presence","online":-1}\n', 0))
    parts.append((b'{"type":"chat","nick":"z","text":"END","id":99,"ts":1700000001}\n', 0))
    return parts


class Server:
    def __init__(self, scenario, record_path, tls):
        self.scenario = scenario
        self.tls = tls
        self.record_path = record_path
        self.lock = threading.Lock()
        self.lines = []  # (connection, seconds since start, text)
        self.connections = 0
        self.closed = []  # connections the client closed
        self.ended = threading.Event()
        self.start = time.monotonic()

    def record(self, conn, text):
        with self.lock:
            self.lines.append((conn, time.monotonic() - self.start, text))
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"conn": conn, "text": text}, ensure_ascii=False) + "\n")

    def serve(self, sock):
        with self.lock:
            self.connections += 1
            conn = self.connections
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        next_id = 1
        saw_end = False
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=True)
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode("utf-8", "replace")
                    self.record(conn, line)
                    next_id = self.answer(sock, line, next_id)
                    if '"type":"chat"' in line and raw_member(line, "text") == "__end__":
                        saw_end = True
        except OSError:
            pass
        finally:
            sock.close()
        with self.lock:
            self.closed.append(conn)
            closed = len(self.closed)
        if saw_end or (self.scenario == "no_hello" and closed >= 2):
            self.ended.set()

    def answer(self, sock, line, next_id):
        if '"type":"hello"' in line:
            nick = raw_member(line, "nick")
            sock.sendall(('{"type":"welcome","online":3,"nick":"%s","users":["alice","bob","%s"],'
                          '"history":[{"nick":"old","text":"earlier","id":1,"ts":100}]}\n' % (nick, nick)).encode())
            if self.scenario == "faults":
                for data, piece in awkward_lines():
                    if data == b"PAUSE":
                        time.sleep(0.3)
                    elif piece:
                        for i in range(len(data)):
                            sock.sendall(data[i:i + 1])
                            time.sleep(0.001)
                    else:
                        sock.sendall(data)
        elif '"type":"chat"' in line:
            sock.sendall(('{"type":"chat","id":%d,"ts":%d,"nick":"me","text":"%s"}\n'
                          % (next_id, ROOM_TS, raw_member(line, "text"))).encode())
            return next_id + 1
        elif '"type":"nick"' in line:
            sock.sendall(('{"type":"nick_ok","online":3,"nick":"%s"}\n' % raw_member(line, "nick")).encode())
        elif '"type":"who"' in line:
            sock.sendall(b'{"type":"presence","online":2,"users":["alice","bob"]}\n')
        return next_id

    def verify(self):
        """Differences between the record and what the scenario expects."""
        problems = []
        with self.lock:
            lines = list(self.lines)
            connections = self.connections
        texts = [text for conn, _, text in lines]
        def chats():
            return [raw_member(t, "text") for t in texts if '"type":"chat"' in t]
        if self.scenario == "room":
            expected = [
                '{"type":"hello","nick":"lua测试","client":"lua-test","version":"9.9"}',
                '{"type":"chat","text":"你好，世界"}',
                '{"type":"chat","text":"12"}',
                '{"type":"chat","text":"tab\\there \\"q\\""}',
                '{"type":"nick","nick":"新昵称"}',
                '{"type":"who"}',
                '{"type":"chat","text":"__end__"}',
            ]
            got = [t for t in texts if '"type":"ping"' not in t]
            if got != expected:
                problems.append("room lines:\n  got      %r\n  expected %r" % (got, expected))
            if connections != 1:
                problems.append("expected one connection, got %d" % connections)
        elif self.scenario == "faults":
            if chats() != ["__end__"]:
                problems.append("faults chats: %r" % chats())
        elif self.scenario == "no_hello":
            if any('"type":"hello"' in t for t in texts):
                problems.append("a hello reached the server")
        elif self.scenario == "one_conn":
            if connections != 1:
                problems.append("the run used %d connections, expected 1" % connections)
            if chats() != ["before close", "after close", "__end__"]:
                problems.append("one_conn chats: %r" % chats())
        return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.100.100.1")
    ap.add_argument("--port", type=int, default=14562)
    ap.add_argument("--scenario", required=True, choices=["room", "faults", "one_conn", "no_hello"])
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak TLS with this certificate and key")
    ap.add_argument("--ready", help="file created once the server listens")
    ap.add_argument("--port-file", help="file that receives the port listened on (for --port 0)")
    ap.add_argument("--record", help="file that receives every line as JSON")
    ap.add_argument("--timeout", type=float, default=90.0)
    args = ap.parse_args()

    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
    server = Server(args.scenario, args.record, tls)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    listener.settimeout(0.05)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(listener.getsockname()[1]))
    if args.ready:
        with open(args.ready, "w") as f:
            f.write(str(os.getpid()))

    deadline = time.monotonic() + args.timeout
    while not server.ended.is_set() and time.monotonic() < deadline:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        sock.settimeout(None)
        threading.Thread(target=server.serve, args=(sock,), daemon=True).start()
    listener.close()
    if not server.ended.is_set():
        print("fake_server: the client never sent __end__ and closed", file=sys.stderr)
        return 2
    problems = server.verify()
    for p in problems:
        print("fake_server: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
