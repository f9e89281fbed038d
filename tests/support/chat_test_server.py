#!/usr/bin/env python3
"""The chat server the client's tests talk to.

One room speaking the client's newline-delimited JSON protocol:
  hello -> welcome (nick, online, users, history)
  chat  -> chat with id and ts, sent to everyone who said hello
  nick  -> nick_ok (nick, online)
  who   -> presence (online, users), or a system line listing the users
  history -> the page asked for, from the archive and the history, once
           features (set the attribute) announced "history" in the welcome
  features -> with "channels" among both sides' names: the channels line of
           the channel table (set the attribute), sent again after every join
           and leave; chat with "channel" reaches that channel's members;
           whisper (both sides "whisper") reaches the recipient's connections
           and is echoed to the sender; a whisper to one of the `others` is
           answered by them ("收到，NICK"), to a stranger with "对方不在线";
           with "block" agreed, a blocks line follows the features line and
           every block and unblock (the list only, nothing is held back);
           with "report" agreed, a report is answered with a system line.
  ping  -> nothing
The users are the nicknames of the connected clients, then the `others`.
Every line received is recorded with its connection's number (in memory and,
when asked, appended to a file as JSON).

Modes, switchable while running:
  normal  answer as above
  silent  accept and read, never answer (the client stays "connecting")
  drop    accept and close at once (the client goes "disconnected")
Switching mode closes the open connections so the client reconnects into it.

Used as a module (ChatTestServer), or from the command line: without
--scenario the room runs until interrupted; with --scenario it plays a script
for the Lua-level network tests and checks the record once the client has sent
the chat line "__end__" and closed. Exit status 0 when the record is as
expected, 1 otherwise (the differences go to stderr), 2 when the client never
finished in time.

Scenarios:
  room      the room with alice and bob, one history entry and a fixed ts.
  faults    the room, plus a stream of malformed and awkward lines after the
            welcome, ended by a chat line "END".
  one_conn  the room; the whole run must use a single connection (the Lua
            state is closed and reopened in between).
  no_hello  the room; the client must never get as far as its hello (a TLS
            client that does not trust this server, or one given a plain
            server). Ends once the client has closed two connections.
  pages     the room announcing "history" and "delete", lines 1 to 60 kept for
            history pages before the welcome's 61 to 65; line 63 is deleted once
            the client has asked for a page.
  channels  the room with features: a team channel the client is in (with one
            older line) and a public trade channel it may join; blocks and
            reports.
  safety    the room with channels, blocks and reports (the C API's case): the
            channels of the channels scenario; the client blocks, unblocks
            and reports.
  refused   every connection is refused as it is accepted, before its hello:
            an error line, then a close; twice "too many connections", then a
            final "auth_failed". Ends after the third connection.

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

SCENARIO_TS = 1700000000
REPORT_RECEIVED = "已收到你的举报，我们会尽快处理"
REFUSALS = [
    {"type": "error", "text": "连接过多", "code": "too_many_connections"},
    {"type": "error", "text": "连接过多", "code": "too_many_connections"},
    {"type": "error", "text": "身份验证失败", "code": "auth_failed", "final": True},
]
SCENARIO_HISTORY = [{"nick": "old", "text": "earlier", "id": 1, "ts": 100}]
SCENARIO_CHANNELS = [
    ("team:42", "队伍", False, True, [{"id": 1000, "ts": 100, "nick": "alice", "text": "集合"}]),
    ("trade", "交易", True, False, []),
]


class ChatTestServer:
    def __init__(self, host="127.100.100.1", port=14562, *, others=(), history=(), ts=None, who="presence",
                 accept_nicks=None, tls=None, record_path=None, after_welcome=None, refusals=()):
        assert who in ("presence", "system")
        self.host, self.port = host, port
        self.others = list(others)
        self.history = list(history)
        self.ts = ts  # every chat's ts; None: the current time
        self.who = who
        # When set, a hello with another nickname is refused (the connection is
        # closed), so clients of other test runs that find this endpoint never
        # mix with the one under test. Accepted nick changes join the set.
        self.accept_nicks = set(accept_nicks) if accept_nicks is not None else None
        self.tls = tls  # an ssl.SSLContext for the server side
        self.record_path = record_path
        self.after_welcome = after_welcome  # called with the socket after each welcome
        # When given, the k-th connection is refused as it is accepted, before
        # its hello: the k-th error line (the last one for every later
        # connection), then a close with the hello unread (a reset).
        self.refusals = list(refusals)
        # Set by a test before the client connects: the names the welcome
        # announces (none: the original protocol), lines older than the
        # welcome's history that history pages come from, and how long a
        # page takes.
        self.features = None
        # (id, name, joinable, member at first, history) of every channel.
        self.channel_table = []
        self.archive = []
        self.page_delay = 0.0
        self.after_page = None  # called after each page sent
        self.mode = "normal"
        self.lock = threading.Lock()
        self.lines = []  # (connection number, text) of every line received
        self.connections = 0
        self.closed = []  # numbers of the connections that ended
        self.socks = set()  # every open connection
        self.nicks = {}  # socket -> nickname, once it said hello
        self.agreed = {}  # socket -> the features of its features line
        self.joined = {}  # socket -> ids of the channels it is in
        self.blocks = {}  # socket -> the nicks it blocks, in order
        self.next_id = 1
        self.listener = None
        self.stopping = False
        self.thread = None

    # ---- lifecycle --------------------------------------------------------
    def start(self, bind_timeout=0.0):
        """Binds (retrying up to bind_timeout seconds while another test run holds the endpoint)."""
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
        s.listen(16)
        s.settimeout(0.05)
        self.listener = s
        self.port = s.getsockname()[1]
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
    def received(self, kind=None):
        """The decoded lines received, all or those of one type."""
        with self.lock:
            texts = [text for _, text in self.lines]
        out = []
        for text in texts:
            try:
                msg = json.loads(text)
            except ValueError:
                continue
            if isinstance(msg, dict) and (kind is None or msg.get("type") == kind):
                out.append(msg)
        return out

    def users(self):
        with self.lock:
            return list(self.nicks.values()) + self.others

    # ---- sending ----------------------------------------------------------
    def send_chat_from(self, nick, text):
        with self.lock:
            msg = {"type": "chat", "id": self.next_id, "ts": self.ts or int(time.time()),
                   "nick": nick, "text": text}
            self.next_id += 1
            targets = list(self.nicks)
        for c in targets:
            self._send(c, msg)

    def delete(self, line_id):
        """Removes a line from the history and the archive and tells the clients."""
        with self.lock:
            self.history = [h for h in self.history if h.get("id") != line_id]
            self.archive = [h for h in self.archive if h.get("id") != line_id]
            targets = list(self.nicks)
        for c in targets:
            self._send(c, {"type": "delete", "id": line_id})

    def page(self, before, after, limit):
        """The newest limit lines older than before (and newer than after)."""
        with self.lock:
            lines = [h for h in self.archive + self.history if after < h.get("id", 0) < before]
        limit = max(1, min(int(limit), 100))
        return {"type": "history", "channel": "", "before": before, "lines": lines[-limit:],
                "more": len(lines) > limit}

    # ---- channels and whispers --------------------------------------------
    def _stamp(self, msg):
        with self.lock:
            msg["id"], msg["ts"] = self.next_id, self.ts or int(time.time())
            self.next_id += 1
        return msg

    def channel_line_from(self, nick, cid, text):
        """A line of nick (not connected) to channel cid, sent to its members."""
        line = self._stamp({"type": "chat", "nick": nick, "text": text, "channel": cid})
        with self.lock:
            targets = [t for t, ids in self.joined.items() if cid in ids]
        for t in targets:
            self._send(t, line)

    def whisper_from(self, nick, to, text):
        """A whisper of nick (not connected) to the connections of to that take whispers."""
        line = self._stamp({"type": "whisper", "from": nick, "to": to, "text": text})
        with self.lock:
            targets = [t for t, n in self.nicks.items() if n == to and "whisper" in self.agreed.get(t, ())]
        for t in targets:
            self._send(t, line)

    def _send_channels(self, c):
        with self.lock:
            joined = set(self.joined.get(c, ()))
        listed = []
        for cid, name, joinable, _, history in self.channel_table:
            entry = {"id": cid, "name": name, "joinable": joinable, "member": cid in joined}
            if cid in joined:
                entry["history"] = history
            listed.append(entry)
        self._send(c, {"type": "channels", "channels": listed})

    def _channel_chat(self, c, msg):
        cid = msg.get("channel")
        if cid not in {ch[0] for ch in self.channel_table}:
            self._send(c, {"type": "error", "text": "没有这个频道", "code": "no_channel"})
            return
        if cid not in self.joined.get(c, ()):
            self._send(c, {"type": "error", "text": "你不在这个频道", "code": "not_member"})
            return
        line = self._stamp({"type": "chat", "nick": self.nicks[c], "text": msg.get("text", ""), "channel": cid})
        with self.lock:
            targets = [t for t, ids in self.joined.items() if cid in ids]
        for t in targets:
            self._send(t, line)

    def _whisper(self, c, msg):
        sender, to = self.nicks[c], msg.get("to", "")
        with self.lock:
            targets = [t for t, n in self.nicks.items() if n == to and "whisper" in self.agreed.get(t, ())]
        if not targets and to not in self.others:
            self._send(c, {"type": "error", "text": "对方不在线", "code": "offline"})
            return
        line = self._stamp({"type": "whisper", "from": sender, "to": to, "text": msg.get("text", "")})
        for t in set(targets + [c]):
            self._send(t, line)
        if to in self.others:
            self._send(c, self._stamp({"type": "whisper", "from": to, "to": sender, "text": "收到，" + sender}))

    # ---- blocks and reports -----------------------------------------------
    def _send_blocks(self, c):
        with self.lock:
            nicks = list(self.blocks.get(c, ()))
        self._send(c, {"type": "blocks", "nicks": nicks})

    def _change_block(self, c, msg):
        nick = msg.get("nick", "")
        with self.lock:
            held = self.blocks.setdefault(c, [])
            if msg.get("type") == "block" and nick not in held:
                held.append(nick)
            elif msg.get("type") == "unblock" and nick in held:
                held.remove(nick)
        self._send_blocks(c)

    # ---- internals --------------------------------------------------------
    def _close_clients(self):
        with self.lock:
            targets = list(self.socks)
        for c in targets:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _record(self, conn, text):
        with self.lock:
            self.lines.append((conn, text))
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"conn": conn, "text": text}, ensure_ascii=False) + "\n")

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
            c.settimeout(None)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                conn = self.connections
            threading.Thread(target=self._serve, args=(c, conn), daemon=True).start()

    def _serve(self, c, conn):
        pending = b""
        try:
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            with self.lock:
                self.socks.add(c)
            if self.refusals:
                self._send(c, self.refusals[min(conn, len(self.refusals)) - 1])
                time.sleep(0.2)  # the hello arrives and stays unread: the close resets
                c.close()
            while not self.stopping:
                data = c.recv(65536)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode("utf-8", "replace")
                    self._record(conn, line)
                    if self.mode == "normal":
                        self._answer(c, line)
        except OSError:
            pass
        with self.lock:
            self.socks.discard(c)
            self.nicks.pop(c, None)
            self.agreed.pop(c, None)
            self.joined.pop(c, None)
            self.blocks.pop(c, None)
            self.closed.append(conn)
        c.close()

    def _send(self, c, msg):
        try:
            c.sendall((json.dumps(msg, ensure_ascii=False) + "\n").encode("utf-8"))
        except OSError:
            pass

    def _answer(self, c, line):
        try:
            msg = json.loads(line)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        kind, nick = msg.get("type"), msg.get("nick", "")
        if kind == "hello":
            if self.accept_nicks is not None and nick not in self.accept_nicks:
                c.shutdown(socket.SHUT_RDWR)
                return
            with self.lock:
                self.nicks[c] = nick
            users = self.users()
            welcome = {"type": "welcome", "nick": nick, "online": len(users), "users": users,
                       "history": self.history}
            if self.features is not None:
                welcome["features"] = self.features
            self._send(c, welcome)
            if self.after_welcome:
                self.after_welcome(c)
        elif c not in self.nicks:
            return
        elif kind == "features":
            offered = set(self.features or ())
            with self.lock:
                self.agreed[c] = offered & set(msg.get("features", []))
                self.joined[c] = {ch[0] for ch in self.channel_table if ch[3]}
            if "block" in self.agreed[c]:
                self._send_blocks(c)
            if "channels" in self.agreed[c]:
                self._send_channels(c)
        elif kind == "chat" and msg.get("channel"):
            self._channel_chat(c, msg)
        elif kind == "chat":
            self.send_chat_from(self.nicks[c], msg.get("text", ""))
        elif kind in ("join", "leave") and "channels" in self.agreed.get(c, ()):
            ids = {ch[0]: ch for ch in self.channel_table}
            ch = ids.get(msg.get("channel"))
            if ch is None:
                self._send(c, {"type": "error", "text": "没有这个频道", "code": "no_channel"})
                return
            with self.lock:
                if kind == "join":
                    self.joined[c].add(ch[0])
                else:
                    self.joined[c].discard(ch[0])
            self._send_channels(c)
        elif kind == "whisper" and "whisper" in self.agreed.get(c, ()):
            self._whisper(c, msg)
        elif kind in ("block", "unblock") and "block" in self.agreed.get(c, ()):
            self._change_block(c, msg)
        elif kind == "report" and "report" in self.agreed.get(c, ()):
            self._send(c, {"type": "system", "text": REPORT_RECEIVED, "ts": self.ts or int(time.time())})
        elif kind == "nick":
            if self.accept_nicks is not None:
                self.accept_nicks.add(nick)
            with self.lock:
                self.nicks[c] = nick
            self._send(c, {"type": "nick_ok", "nick": nick, "online": len(self.users())})
        elif kind == "history" and self.features and "history" in self.features:
            time.sleep(self.page_delay)
            self._send(c, self.page(msg.get("before", 0), msg.get("after", 0), msg.get("limit", 50)))
            if self.after_page:
                self.after_page()
        elif kind == "who":
            users = self.users()
            reply = {"type": self.who, "online": len(users), "users": users}
            if self.who == "system":
                reply["text"] = "在线: " + ", ".join(users)
            self._send(c, reply)


# ---- the scripted scenarios of the Lua-level network tests ----------------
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


def send_awkward_lines(sock):
    for data, piece in awkward_lines():
        if data == b"PAUSE":
            time.sleep(0.3)
        elif piece:
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                time.sleep(0.001)
        else:
            sock.sendall(data)


def chat_texts(server, conns=None):
    """The texts of the chat lines received, optionally only on some connections."""
    out = []
    with server.lock:
        lines = list(server.lines)
    for conn, text in lines:
        try:
            msg = json.loads(text)
        except ValueError:
            continue
        if isinstance(msg, dict) and msg.get("type") == "chat" and (conns is None or conn in conns):
            out.append(msg.get("text"))
    return out


def scenario_ended(server, scenario):
    with server.lock:
        closed = list(server.closed)
    if scenario == "no_hello":
        return len(closed) >= 2
    if scenario == "refused":
        return len(closed) >= 3
    return "__end__" in chat_texts(server, closed)


def scenario_problems(server, scenario):
    """Differences between the record and what the scenario expects."""
    problems = []
    with server.lock:
        texts = [text for _, text in server.lines]
        connections = server.connections
    chats = chat_texts(server)
    if scenario == "room":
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
    elif scenario == "faults":
        if chats != ["__end__"]:
            problems.append("faults chats: %r" % chats)
    elif scenario == "no_hello":
        if server.received("hello"):
            problems.append("a hello reached the server")
    elif scenario == "pages":
        pages = [t for t in texts if '"type":"history"' in t]
        if '{"type":"features","features":["history","delete"]}' not in texts:
            problems.append("pages: no features line: %r" % texts)
        if pages != ['{"type":"history","before":61,"limit":50}', '{"type":"history","before":11,"limit":50}']:
            problems.append("pages: requests %r" % pages)
    elif scenario == "refused":
        if any('"type":"hello"' not in t for t in texts):
            problems.append("refused: lines other than hellos: %r" % texts)
    elif scenario == "channels":
        expected = [
            '{"type":"features","features":["history","channels","whisper","block","report"]}',
            '{"type":"chat","text":"进攻","channel":"team:42"}',
            '{"type":"whisper","to":"alice","text":"你好"}',
            '{"type":"join","channel":"trade"}',
            '{"type":"chat","text":"卖剑","channel":"trade"}',
            '{"type":"leave","channel":"trade"}',
            '{"type":"chat","text":"room line"}',
            '{"type":"chat","text":"room line"}',
            '{"type":"block","nick":"bob"}',
            '{"type":"block","nick":"小红"}',
            '{"type":"unblock","nick":"bob"}',
            '{"type":"report","id":1,"reason":"刷屏"}',
            '{"type":"report","nick":"alice","reason":"%s"}' % ("骂" * 200),
            '{"type":"chat","text":"__end__"}',
        ]
        got = [t for t in texts if '"type":"ping"' not in t and '"type":"hello"' not in t]
        if got != expected:
            problems.append("channels lines:\n  got      %r\n  expected %r" % (got, expected))
    elif scenario == "safety":
        expected = [
            '{"type":"features","features":["channels","block","report"]}',
            '{"type":"block","nick":"bob"}',
            '{"type":"block","nick":"小红"}',
            '{"type":"unblock","nick":"bob"}',
            '{"type":"report","id":1,"reason":"刷屏"}',
            '{"type":"report","nick":"alice","reason":""}',
            '{"type":"chat","text":"__end__"}',
        ]
        got = [t for t in texts if '"type":"ping"' not in t and '"type":"hello"' not in t]
        if got != expected:
            problems.append("safety lines:\n  got      %r\n  expected %r" % (got, expected))
    elif scenario == "one_conn":
        if connections != 1:
            problems.append("the run used %d connections, expected 1" % connections)
        if chats != ["before close", "after close", "__end__"]:
            problems.append("one_conn chats: %r" % chats)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.100.100.1")
    ap.add_argument("--port", type=int, default=14562)
    ap.add_argument("--scenario", choices=["room", "faults", "one_conn", "no_hello", "refused", "pages", "channels",
                                               "safety"])
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="speak TLS with this certificate and key")
    ap.add_argument("--users", default="", help="without --scenario: other names listed as online, a,b")
    ap.add_argument("--ready", help="file created once the server listens")
    ap.add_argument("--port-file", help="file that receives the port listened on (for --port 0)")
    ap.add_argument("--record", help="file that receives every line as JSON")
    ap.add_argument("--timeout", type=float, default=90.0, help="longest scenario run, in seconds")
    args = ap.parse_args()

    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
    if args.scenario:
        server = ChatTestServer(args.host, args.port, others=["alice", "bob"], history=SCENARIO_HISTORY,
                                ts=SCENARIO_TS, tls=tls, record_path=args.record,
                                after_welcome=send_awkward_lines if args.scenario == "faults" else None,
                                refusals=REFUSALS if args.scenario == "refused" else ())
    else:
        server = ChatTestServer(args.host, args.port, others=[u for u in args.users.split(",") if u], tls=tls,
                                record_path=args.record)
    if args.scenario == "channels":
        server.features = ["history", "channels", "whisper", "report", "block"]
        server.channel_table = SCENARIO_CHANNELS
        server.next_id = 2000  # one id sequence above every line of the history and the channels
    if args.scenario == "safety":
        server.features = ["channels", "report", "block"]
        server.channel_table = SCENARIO_CHANNELS
    if args.scenario == "pages":
        def line(i):
            return {"id": i, "ts": SCENARIO_TS + i, "nick": "old", "text": "line %d" % i}
        server.features = ["history", "delete"]
        server.archive = [line(i) for i in range(1, 61)]
        server.history = [line(i) for i in range(61, 66)]
        server.next_id = 66
        server.after_page = lambda: server.delete(63)
    server.start()
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(server.port))
    if args.ready:
        with open(args.ready, "w") as f:
            f.write(str(os.getpid()))

    if not args.scenario:
        print("listening on %s:%d" % (server.host, server.port), flush=True)
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            server.stop()
        return 0
    deadline = time.monotonic() + args.timeout
    while not scenario_ended(server, args.scenario) and time.monotonic() < deadline:
        time.sleep(0.05)
    server.stop()
    if not scenario_ended(server, args.scenario):
        print("chat_test_server: the client never sent __end__ and closed", file=sys.stderr)
        return 2
    problems = scenario_problems(server, args.scenario)
    for p in problems:
        print("chat_test_server: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
