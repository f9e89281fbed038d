#!/usr/bin/env python3
"""Overlay tests on a real X display under Wine.

Each case starts its own Xvfb (a free display chosen by Xvfb itself), uses a
private copy of the Wine prefix, runs the test chat server on the built-in
endpoint and the demo game with examples/game_host/game.lua, then drives the
overlay with xdotool and checks it three ways:
  - the game's probe (status file): window rectangle, styles, alpha, which
    window is in front, focused control, control texts;
  - screenshots (import -window root) read pixel by pixel: under Xvfb without
    a compositor a layered window shows its exact brush colours;
  - reference pictures of every expected text, drawn by text_ref.exe with the
    overlay's font, compared pixel for pixel with the screenshot.
At the end the game is asked to quit, the server stops, the prefix's
wineserver is ended and Xvfb is killed (all by their own process ids).

  overlay_test.py --case NAME --game game_host.exe --script game.lua
                  --text-ref text_ref.exe --prefix-src PREFIX --work DIR --shots DIR
                  [--host ADDRESS --port PORT]   (the library's built-in endpoint)
"""
import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chat_test_server import ChatTestServer  # noqa: E402

# ---- what the overlay looks like ---------------------------------------------
BG = (22, 26, 32)
HEADER = (31, 37, 48)
FRAME = (58, 72, 92)
LOG_BG = (16, 20, 26)
INPUT_BG = (13, 17, 23)
GREEN = (34, 197, 94)
AMBER = (245, 158, 11)
RED = (239, 68, 68)
TITLE = (230, 237, 243)
CHAT = (226, 232, 240)
NOTICE = (148, 163, 184)
GAME_BG = (24, 64, 48)

COMPACT = (330, 98)
EXPANDED = (410, 310)
GAME_POS = (40, 40)
GAME_SIZE = (800, 600)
NICK = "tester"
EXTRA_USERS = ["amy", "小明"]
ONLINE = 1 + len(EXTRA_USERS)

HINT = "点击此处展开聊天室，输入 /help 查看指令"
HELP = ("指令：/nick 新昵称（改名）| /who（在线名单）| /clear（清屏）| /w 名字 内容（私聊）| /r 内容（回复私聊）| "
        "/1…/9 内容 或 /c 频道 内容（发到频道，不带内容则切换）| /join 频道 | /leave 频道 | /channels（频道列表）| "
        "/block 名字（屏蔽）| /unblock 名字（取消屏蔽）| /blocklist（屏蔽名单）| /report 名字 原因（举报）| "
        "Tab 切换发送目标 | Esc 返回游戏操作，点击「收起」可缩小为精简条")
USAGE = "用法：/nick 新昵称"


def title_compact(online):
    return "QUAV 聊天 (在线 %d)" % online


def title_expanded(online, nick):
    return "QUAV 聊天 · 在线 %d · %s" % (online, nick)


TITLE_CONNECTING = "QUAV 聊天 · 连接中..."
TITLE_OFFLINE = "QUAV 聊天 · 离线重连中"


def welcome_line(online, nick):
    return "已连接到聊天服务器（当前在线 %d 人，昵称：%s）" % (online, nick)


PREFIX_SETTINGS = """REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"Microsoft YaHei UI"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="N"
"Decorated"="N"
"""


# Wine takes the DPI from here (GetDeviceCaps and GetDpiForWindow report it).
DPI_SETTING = """
[HKEY_CURRENT_USER\\Control Panel\\Desktop]
"LogPixels"=dword:%08x
"""


def scale(px, dpi):
    """A length at 96 DPI as the overlay scales it (MulDiv rounds half up)."""
    return (px * dpi + 48) // 96


def scale_size(size, dpi):
    return tuple(scale(v, dpi) for v in size)


def summary(st):
    """The fields that say where the overlay is and who has the focus."""
    if not st:
        return "none"
    keys = ["state", "history_count", "probe.visible", "probe.ov_x", "probe.ov_y", "probe.ov_w", "probe.front",
            "probe.focus", "probe.game_x", "probe.game_y", "probe.game_w", "probe.iconic"]
    return " ".join("%s=%s" % (k.replace("probe.", ""), st.get(k)) for k in keys)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class CaseFailed(Exception):
    pass


# ---- pictures -----------------------------------------------------------------
class Image:
    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @staticmethod
    def from_ppm(blob):
        # P6, then width, height and maxval separated by whitespace.
        fields, pos = [], 0
        while len(fields) < 4:
            while blob[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not blob[pos:pos + 1].isspace():
                pos += 1
            fields.append(blob[start:pos])
        assert fields[0] == b"P6" and fields[3] == b"255"
        w, h = int(fields[1]), int(fields[2])
        return Image(w, h, blob[pos + 1:pos + 1 + 3 * w * h])

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def count_not(self, x0, y0, x1, y1, colour):
        """Pixels in [x0,x1) x [y0,y1) that are not colour."""
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if self.pixel(x, y) != colour)

    def count_colour(self, x0, y0, x1, y1, colour):
        return (x1 - x0) * (y1 - y0) - self.count_not(x0, y0, x1, y1, colour)

    def differences(self, ref, x0, y0, rows=None):
        """Pixels of ref (rows: only that range) that differ from this image at (x0, y0)."""
        r0, r1 = rows if rows else (0, ref.height)
        bad = 0
        for y in range(r0, r1):
            for x in range(ref.width):
                if self.pixel(x0 + x, y0 + y) != ref.pixel(x, y):
                    bad += 1
        return bad


# ---- one running game -----------------------------------------------------------
class Session:
    def __init__(self, args, case, expanded=False, dpi=96):
        self.args = args
        self.case = case
        self.expanded = expanded
        # Above 96 DPI: a prefix of its own set to that DPI, and room on the
        # screen for a game window and an overlay scaled alike.
        self.dpi = dpi
        self.screen = (1024, 768) if dpi == 96 else (1920, 1280)
        self.game_size = scale_size(GAME_SIZE, dpi)
        self.hotkey_vk = None  # the game's hotkey option; None: the default (F8)
        self.nick, self.extra_users = NICK, EXTRA_USERS
        self.work = os.path.join(args.work, case)
        self.shots = os.path.join(args.shots, case)
        self.failures = []
        self.xvfb = None
        self.server = None
        self.game = None
        self.blocker = None
        self.display = None
        self.cmd_count = 0
        self.shot_count = 0
        self.refs = {}
        self.env = None
        self.prefix = os.path.join(args.work, "wineprefix" if dpi == 96 else "wineprefix-%ddpi" % dpi)

    # -- set-up and clean-up --
    def __enter__(self):
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.work)
        os.makedirs(self.shots)
        self._prepare_prefix()
        try:
            self._start_xvfb()
            self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=self.prefix, WINEDEBUG=os.environ.get("QUAV_TEST_WINEDEBUG", "-all"),
                            WINEDLLOVERRIDES="mscoree,mshtml=")
            # Another test run on this machine may hold the endpoint for a while.
            self.server = ChatTestServer(self.args.host, self.args.port, others=self.extra_users,
                                         accept_nicks={self.nick}).start(bind_timeout=120)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.game and self.game.poll() is None:
                self.cmd("quit", wait=False)
                try:
                    self.game.wait(15)
                except subprocess.TimeoutExpired:
                    self.game.kill()
                    self.game.wait(5)
            if self.blocker and self.blocker.poll() is None:
                self.blocker.kill()
                self.blocker.wait(5)
        finally:
            if self.server:
                self.server.stop()
            subprocess.run(["wineserver", "-k"], env=self.env or dict(os.environ, WINEPREFIX=self.prefix),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            if self.xvfb:
                self.xvfb.kill()
                self.xvfb.wait(5)
        return False

    def _prepare_prefix(self):
        """A private copy of the prefix, made once per build folder."""
        ready = os.path.join(self.prefix, ".overlay-test-ready")
        with open(self.prefix + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(ready):
                shutil.rmtree(self.prefix, ignore_errors=True)
                subprocess.run(["cp", "-a", "--reflink=auto", self.args.prefix_src, self.prefix], check=True)
                # What these tests rely on, whatever the source prefix holds:
                # a CJK font behind the overlay's face, and unmanaged X windows
                # (otherwise an activated popup loses the X focus).
                reg = self.prefix + ".reg"
                with open(reg, "w", encoding="utf-8") as f:
                    f.write(PREFIX_SETTINGS)
                    if self.dpi != 96:
                        f.write(DPI_SETTING % self.dpi)
                env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
                env.pop("DISPLAY", None)
                subprocess.run(["wine", "regedit", "/S", winpath(reg)], env=env, check=True, timeout=120,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                subprocess.run(["wineserver", "-w"], env=env, timeout=120)
                open(ready, "w").close()

    def _start_xvfb(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % self.screen,
                                      "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            raise CaseFailed("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.log("Xvfb on display %s" % self.display)

    def start_game(self):
        self.cmd_path = os.path.join(self.work, "cmd.txt")
        self.status_path = os.path.join(self.work, "status.txt")
        open(self.cmd_path, "w").close()
        self.cmd_count = 0
        if os.path.exists(self.status_path):
            os.remove(self.status_path)
        argv = ["wine", self.args.game, "--pos", str(GAME_POS[0]), str(GAME_POS[1]),
                "--size", str(self.game_size[0]), str(self.game_size[1]), "--seconds", "200", winpath(self.args.script),
                "cmd=" + winpath(self.cmd_path), "status=" + winpath(self.status_path), "nick=" + self.nick,
                "expanded=" + ("1" if self.expanded else "0")]
        if self.hotkey_vk:
            argv.append("hotkey=%d" % self.hotkey_vk)
        self.game = subprocess.Popen(argv, cwd=self.work, env=self.env, stdout=open(os.path.join(self.work, "game.log"), "w"),
                                     stderr=subprocess.STDOUT)
        st = self.wait_for(lambda s: s.get("probe.visible") == "1" and s.get("state") == "connected", 60,
                           "overlay shown and connected")
        self.log("game up after %s ms of game time" % st["ticks"])
        return st

    def start_blocker(self, seconds):
        self.blocker = subprocess.Popen(["wine", self.args.game, "--blocker", "--pos", "150", "150", "--size", "300",
                                         "200", "--seconds", str(seconds)],
                                        cwd=self.work, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    # -- reporting --
    def log(self, text):
        print("[%s] %s" % (self.case, text), flush=True)

    def check(self, ok, what):
        if ok:
            self.log("ok   " + what)
        else:
            self.log("FAIL " + what)
            self.failures.append(what)
        return ok

    def require(self, ok, what):
        if not self.check(ok, what):
            raise CaseFailed(what)

    # -- the game's status file and command file --
    def status(self):
        try:
            with open(self.status_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return None
        if not text.endswith("end=1\n"):
            return None
        out = {}
        for line in text.split("\n"):
            key, sep, value = line.partition("=")
            if sep:
                out[key] = value.replace("\\r", "\r").replace("\\n", "\n").replace("\\\\", "\\")
        return out

    def wait_for(self, pred, timeout, what, fail=True):
        deadline = time.monotonic() + timeout
        st = None
        while time.monotonic() < deadline:
            if self.game and self.game.poll() is not None:
                raise CaseFailed("game ended early (exit %s) while waiting for: %s" % (self.game.returncode, what))
            st = self.status()
            if st and pred(st):
                return st
            time.sleep(0.05)
        if fail:
            raise CaseFailed("timed out after %ss waiting for: %s (last status: %s)" % (timeout, what, summary(st)))
        return None

    def cmd(self, line, wait=True):
        with open(self.cmd_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        self.cmd_count += 1
        if wait:
            n = self.cmd_count
            return self.wait_for(lambda s: int(s.get("done", "0")) >= n, 20, "command " + line.split(" ")[0])
        return None

    def latest(self):
        """The newest complete status (the game may be rewriting the file)."""
        return self.wait_for(lambda st: True, 10, "a complete status")

    def fresh_status(self, ms=400):
        """A status written at least ms of game time after now."""
        t0 = int(self.latest()["ticks"])
        return self.wait_for(lambda s: int(s["ticks"]) >= t0 + ms, 10, "a fresh status")

    def history(self, st):
        out = []
        for i in range(1, int(st["history_count"]) + 1):
            kind, nick, text = st["history.%d" % i].split("\t", 2)
            out.append((kind, nick, text))
        return out

    def control_text(self, control_id):
        st = self.cmd("text %d" % control_id)
        return st.get("text.%d" % control_id, "")

    # -- X input --
    def xdo(self, *words):
        subprocess.run(["xdotool"] + [str(w) for w in words], env=self.env, check=True, timeout=60)

    def press(self, key, hold=0.15):
        self.xdo("keydown", key)
        time.sleep(hold)
        self.xdo("keyup", key)

    def raise_overlay(self):
        """Raises the overlay's X window. Wine stacks a freshly activated normal
        window above a topmost one on the X server although the system's
        Z-order keeps the overlay on top (the probe's above_game checks that);
        the overlay restacks itself at its next follow tick, but screenshots
        and clicks taken at once need the X stacking to agree now."""
        subprocess.run(["xdotool", "search", "--name", "^QUAV 聊天室$", "windowraise"], env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def x_focus_name(self):
        r = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], env=self.env, capture_output=True,
                           text=True, timeout=30)
        return r.stdout.strip()

    def hotkey(self, pred, what, tries=3, key="F8"):
        """Presses the hotkey (F8) until pred holds for the game's status. Wine
        now and then hands the X focus to a window outside the game; a press
        made then never reaches the overlay. A press is repeated only while the
        state is unchanged, so no toggle is doubled."""
        def looks(st):
            return st["probe.ov_w"], st["probe.visible"]

        for attempt in range(tries):
            before = looks(self.fresh_status(100))
            self.press(key, 0.25)
            st = self.wait_for(pred, 2, what, fail=False)
            if st:
                return st
            if looks(self.latest()) != before:
                return self.wait_for(pred, 3, what)
            self.log("note: %s press %d lost (X focus on %r); pressing again" % (key, attempt + 1, self.x_focus_name()))
        raise CaseFailed("%s never did: %s" % (key, what))

    def click(self, x, y):
        self.raise_overlay()
        self.xdo("mousemove", x, y)
        time.sleep(0.1)
        self.xdo("click", 1)

    def type_text(self, text, delay=25):
        """Types text into the focused control: ASCII with xdotool's keys,
        every run of other characters pasted from the clipboard. xdotool types
        such a character by mapping it to a spare key for the moment of the
        press; with the input line's IME open Wine reads that key's character
        later, after the key was mapped to the next one, and characters go
        missing (no X input method is there to compose them)."""
        for ascii_run, other in re.findall(r"([\x00-\x7f]*)([^\x00-\x7f]*)", text):
            if ascii_run:
                self.xdo("type", "--delay", delay, ascii_run)
            if other:
                self.cmd("clip " + other)
                self.xdo("key", "ctrl+v")

    # -- screenshots --
    def shot(self, name, raise_first=True):
        self.shot_count += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_count, name))
        if raise_first:
            self.raise_overlay()
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)
        blob = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True,
                              timeout=30).stdout
        return Image.from_ppm(blob)

    def shot_until(self, name, pred, timeout, what, raise_first=True):
        """Screenshots until pred(image) holds; the last one is kept."""
        deadline = time.monotonic() + timeout
        while True:
            img = self.shot(name, raise_first)
            if pred(img):
                return img
            if time.monotonic() > deadline:
                self.check(False, what)
                return img
            os.remove(os.path.join(self.shots, "%02d-%s.png" % (self.shot_count, name)))
            self.shot_count -= 1
            time.sleep(0.2)

    # -- reference texts --
    def make_refs(self, jobs, glyph_jobs=()):
        """jobs: name -> (w, h, font_height, weight, bg, fg, text). Renders them all at once."""
        refdir = os.path.join(self.work, "refs")
        os.makedirs(refdir, exist_ok=True)
        jobfile = os.path.join(refdir, "jobs.txt")
        with open(jobfile, "w", encoding="utf-8") as f:
            for name, (w, h, fh, weight, bg, fg, text) in jobs.items():
                f.write("\t".join(["text", name, str(w), str(h), str(fh), str(weight), "%d,%d,%d" % bg,
                                   "%d,%d,%d" % fg, text]) + "\n")
            for name, text in glyph_jobs:
                f.write("\t".join(["glyphs", name, text]) + "\n")
        r = subprocess.run(["wine", self.args.text_ref, winpath(jobfile), winpath(refdir)], env=self.env,
                           timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.require(r.returncode == 0, "reference texts rendered")
        for name, job in jobs.items():
            with open(os.path.join(refdir, name + ".ppm"), "rb") as f:
                ref = Image.from_ppm(f.read())
            self.refs[name] = ref
            # A reference that is only background would match an empty rectangle.
            inked = ref.count_not(0, 0, ref.width, ref.height, job[4])
            self.require(inked > 30, "reference '%s' has ink (%d pixels)" % (name, inked))
        glyphs = {}
        if glyph_jobs:
            with open(os.path.join(refdir, "glyphs.txt"), encoding="utf-8") as f:
                for line in f:
                    k, _, v = line.strip().partition("=")
                    glyphs[k] = int(v)
        return glyphs

    def text_matches(self, img, ref_name, x, y, rows=None):
        return img.differences(self.refs[ref_name], x, y, rows) == 0

    def check_text(self, img, ref_name, x, y, what, rows=None):
        bad = img.differences(self.refs[ref_name], x, y, rows)
        return self.check(bad == 0, "%s (%d pixels differ)" % (what, bad))


# Text rectangles of the overlay, as (x, y, w, h) in client coordinates.
def title_rect(expanded):
    w = (EXPANDED if expanded else COMPACT)[0]
    right = w - 118 if expanded else w - 66
    return (26, 5, right - 26, 23)


PREVIEW_TOP, PREVIEW_ROW = 33, 21


def preview_rect(i):
    return (10, PREVIEW_TOP + PREVIEW_ROW * i, COMPACT[0] - 20, PREVIEW_ROW)


HINT_RECT = (10, 38, COMPACT[0] - 20, COMPACT[1] - 46)


def title_job(expanded, text, bg=HEADER):
    x, y, w, h = title_rect(expanded)
    return (w, h, -13, 600, bg, TITLE, text)


def preview_job(text, colour):
    return (preview_rect(0)[2], PREVIEW_ROW, -13, 400, BG, colour, text)


def overlay_origin(st):
    return int(st["probe.ov_x"]), int(st["probe.ov_y"])


def expected_corner(st, size, margin=18):
    gx, gy, gw, gh = (int(st["probe.game_" + k]) for k in "xywh")
    return gx + gw - size[0] - margin, gy + gh - size[1] - margin


def dot_colour(img, st):
    x, y = overlay_origin(st)
    return img.pixel(x + 15, y + 15)


def header_on_screen(img, x, y):
    """The overlay's frame corner and header band are what the screen shows at (x, y)."""
    return img.pixel(x, y) == FRAME and img.count_not(x + 1, y + 1, x + 9, y + 30, HEADER) == 0


# ---- cases ----------------------------------------------------------------------
def case_compact(s):
    """The compact bar: placement, styles, colours, dot per state, titles, preview and hint."""
    glyphs = s.make_refs({
        "title": title_job(False, title_compact(ONLINE)),
        "connecting": title_job(False, TITLE_CONNECTING),
        "offline": title_job(False, TITLE_OFFLINE),
        "welcome": preview_job("* " + welcome_line(ONLINE, NICK), NOTICE),
        "hint": (HINT_RECT[2], HINT_RECT[3], -13, 400, BG, NOTICE, HINT),
        "p_two": preview_job("amy: two", CHAT),
        "p_three": preview_job("小明: 三 & 四", CHAT),
        "p_four": preview_job("amy: the fourth line, long enough to need an ellipsis at the right end", CHAT),
    }, glyph_jobs=[("ui", "聊天室展开收起发送改名点击此处查看指令连接中离线重连在线")])
    s.check(glyphs["ui"] == 0, "the font behind Microsoft YaHei UI has every Chinese glyph of the interface")
    st = s.start_game()
    w, h = COMPACT
    x, y = overlay_origin(st)
    s.check((int(st["probe.ov_w"]), int(st["probe.ov_h"])) == COMPACT, "compact bar is 330 x 98")
    s.check((x, y) == expected_corner(st, COMPACT), "bar sits 18 px inside the game window's bottom-right corner "
            "(at %d,%d)" % (x, y))
    s.check(st["probe.topmost"] == "1" and st["probe.layered"] == "1" and st["probe.toolwindow"] == "1",
            "layered, tool window, topmost")
    s.check(st["probe.alpha"] == "208", "compact alpha 208")
    s.check(st["probe.title"] == "QUAV 聊天室", "window title")
    s.check(st["probe.toggle"] == "展开", "toggle caption 展开")
    visible = [cid for cid in range(1001, 1007) if st["probe.c%d" % cid] == "1"]
    s.check(visible == [1005], "only the toggle button is shown (%s)" % visible)
    s.check((int(st["probe.c1005_x"]) - x, int(st["probe.c1005_y"]) - y) == (272, 4), "toggle at (272, 4)")
    s.check(st["probe.front"] == "game", "the game keeps the foreground")

    img = s.shot("compact-connected")
    s.check(img.pixel(x, y) == FRAME and img.pixel(x + w - 1, y + h - 1) == FRAME, "frame corners")
    s.check(img.pixel(x - 1, y + 50) == GAME_BG and img.pixel(x + w, y + 50) == GAME_BG and
            img.pixel(x + 50, y + h) == GAME_BG, "game pixels right outside the bar")
    s.check(img.count_not(x + 1, y + 1, x + 9, y + 30, HEADER) == 0, "header band colour")
    s.check(img.count_not(x + 1, y + 31, x + 9, y + h - 1, BG) == 0, "background colour")
    s.check(img.count_not(x, y + 30, x + 260, y + 31, FRAME) == 0, "header line at y = 30")
    s.check(dot_colour(img, st) == GREEN, "status dot green when connected")
    tx, ty, _, _ = title_rect(False)
    s.check_text(img, "title", x + tx, y + ty, "title '%s'" % title_compact(ONLINE))
    s.check(not s.text_matches(img, "connecting", x + tx, y + ty), "the connecting title differs from it")
    s.check_text(img, "welcome", x + 10, y + PREVIEW_TOP, "preview shows the welcome notice")
    s.check(img.count_not(x + 10, y + PREVIEW_TOP + PREVIEW_ROW, x + w - 10, y + h - 1, BG) == 0,
            "no second or third preview line yet")

    # Empty history: the hint.
    s.cmd("clear")
    img = s.shot_until("compact-hint", lambda im: s.text_matches(im, "hint", x + 10, y + 38), 5,
                       "hint drawn after the history is cleared")
    s.check_text(img, "hint", x + 10, y + 38, "hint text")

    # Four lines: the newest three, oldest on top, all three whole inside the bar.
    for nick, text in [("amy", "one"), ("amy", "two"), ("小明", "三 & 四"),
                       ("amy", "the fourth line, long enough to need an ellipsis at the right end")]:
        s.server.send_chat_from(nick, text)
    s.wait_for(lambda st: st["history_count"] == "4", 10, "four history lines")
    rows = [y + r for r in (preview_rect(0)[1], preview_rect(1)[1], preview_rect(2)[1])]
    img = s.shot_until("compact-preview", lambda im: s.text_matches(im, "p_four", x + 10, rows[2]), 5,
                       "newest line drawn in the third row")
    s.check_text(img, "p_two", x + 10, rows[0], "row 1: amy: two")
    s.check_text(img, "p_three", x + 10, rows[1], "row 2: 小明: 三 & 四 (ampersand as is)")
    s.check_text(img, "p_four", x + 10, rows[2], "row 3: the newest line, whole, cut with an ellipsis")
    ink = s.refs["p_four"].count_not(0, 0, s.refs["p_four"].width, s.refs["p_four"].height, BG)
    s.check(s.refs["p_four"].count_not(0, PREVIEW_ROW - 2, s.refs["p_four"].width, PREVIEW_ROW, BG) == 0 and ink > 30,
            "the third line's glyphs end above its row's bottom")
    s.check(img.count_not(x, y + h - 1, x + w, y + h, FRAME) == 0, "bottom frame line intact under the third row")
    s.check(img.count_not(x + 1, y + 31, x + w - 1, y + PREVIEW_TOP, BG) == 0, "no glyph touches the header line")

    # Connection states: connecting (the server never answers), then offline
    # (the server closes every connection), then connected again.
    s.server.set_mode("silent")
    s.wait_for(lambda st: st["state"] == "connecting", 20, "state connecting")
    img = s.shot_until("compact-connecting", lambda im: dot_colour(im, st) == AMBER, 8, "amber dot while connecting")
    s.check(dot_colour(img, st) == AMBER, "status dot amber when connecting")
    s.check_text(img, "connecting", x + tx, y + ty, "title '%s'" % TITLE_CONNECTING)

    s.server.set_mode("drop")
    img = s.shot_until("compact-offline", lambda im: dot_colour(im, st) == RED and
                       s.text_matches(im, "offline", x + tx, y + ty), 20, "red dot while disconnected")
    s.check(dot_colour(img, st) == RED, "status dot red when disconnected")
    s.check_text(img, "offline", x + tx, y + ty, "title '%s'" % TITLE_OFFLINE)

    s.server.set_mode("normal")
    s.wait_for(lambda st: st["state"] == "connected", 30, "connected again")
    img = s.shot_until("compact-reconnected", lambda im: dot_colour(im, st) == GREEN, 5, "green dot again")
    s.check_text(img, "title", x + tx, y + ty, "title back to '%s'" % title_compact(ONLINE))


def case_hotkey(s):
    """F8 and clicks switch modes; the press edge; the expanded layout; dragging."""
    s.make_refs({"title_x": title_job(True, title_expanded(ONLINE, NICK))})
    st = s.start_game()
    cx, cy = overlay_origin(st)

    def mode(st):
        return "expanded" if st["probe.ov_w"] == str(EXPANDED[0]) else "compact"

    st = s.hotkey(lambda st: mode(st) == "expanded" and st["probe.front"] == "overlay", "F8 expands")
    x, y = overlay_origin(st)
    s.check((int(st["probe.ov_w"]), int(st["probe.ov_h"])) == EXPANDED, "expanded panel is 410 x 310")
    s.check((x, y) == expected_corner(st, EXPANDED), "panel sits 18 px inside the game's corner")
    s.check(st["probe.alpha"] == "238", "expanded alpha 238")
    s.check(st["probe.toggle"] == "收起", "toggle caption 收起")
    s.check(st["probe.focus"] == "1002", "input line has the keyboard focus")
    layout = {1005: (352, 4, 52, 22), 1004: (298, 4, 50, 22), 1001: (8, 34, 394, 232),
              1002: (8, 274, 298, 28), 1003: (314, 274, 88, 28)}
    for cid, (lx, ly, lw, lh) in layout.items():
        got = (int(st["probe.c%d_x" % cid]) - x, int(st["probe.c%d_y" % cid]) - y,
               int(st["probe.c%d_w" % cid]), int(st["probe.c%d_h" % cid]))
        s.check(st["probe.c%d" % cid] == "1" and got == (lx, ly, lw, lh),
                "control %d shown at %s (got %s)" % (cid, (lx, ly, lw, lh), got))
    s.check(st["probe.c1006"] == "0", "close button never shown")
    img = s.shot("expanded")
    s.check(img.pixel(x, y) == FRAME and img.pixel(x + EXPANDED[0] - 1, y + EXPANDED[1] - 1) == FRAME,
            "expanded frame corners")
    s.check(dot_colour(img, st) == GREEN, "dot green in the expanded panel")
    tx, ty, _, _ = title_rect(True)
    s.check_text(img, "title_x", x + tx, y + ty, "expanded title with nickname")
    s.check(img.count_colour(x + 10, y + 100, x + 390, y + 260, LOG_BG) > 20000, "transcript background")
    s.check(img.pixel(x + 4, y + 150) == BG, "panel background beside the transcript")

    st = s.hotkey(lambda st: mode(st) == "compact" and st["probe.front"] == "game",
                  "F8 collapses and hands the foreground to the game")
    s.check(overlay_origin(st) == (cx, cy), "compact bar back in its corner")
    s.check(st["probe.visible"] == "1", "compact bar still shown")
    # The overlay steps out of the topmost band and back for a while after a
    # foreground change, so one status may catch it between the two steps.
    st = s.wait_for(lambda st: st["probe.topmost"] == "1" and st["probe.above_game"] == "1", 3,
                    "topmost above the game", fail=False)
    s.check(st is not None, "still topmost and above the game window in the Z-order")
    # On screen too: Wine raises the game's X window as it activates it, from
    # the game's thread; the overlay restacks itself at its next follow ticks.
    s.shot_until("collapsed", lambda img: header_on_screen(img, cx, cy), 5,
                 "the bar is on top of the game window on screen after F8 gave the game the foreground",
                 raise_first=False)

    # Holding the key toggles once.
    for attempt in range(3):
        s.xdo("keydown", "F8")
        if s.wait_for(lambda st: mode(st) == "expanded", 2, "held F8 expands", fail=False):
            break
        s.xdo("keyup", "F8")
        s.log("note: held F8 lost (X focus on %r); pressing again" % s.x_focus_name())
        time.sleep(0.3)
    else:
        raise CaseFailed("held F8 never expanded")
    try:
        time.sleep(1.0)
        st = s.fresh_status()
        s.check(mode(st) == "expanded", "still expanded after holding F8 for a second")
    finally:
        s.xdo("keyup", "F8")
    st = s.fresh_status()
    s.check(mode(st) == "expanded", "releasing F8 changes nothing")

    # Clicking the background below the header of the panel does nothing.
    s.click(x + 4, y + 150)
    st = s.fresh_status()
    s.check(mode(st) == "expanded", "click on the panel background below the header does nothing")

    # The toggle button collapses.
    s.click(x + 352 + 26, y + 4 + 11)
    st = s.wait_for(lambda st: mode(st) == "compact" and st["probe.front"] == "game", 5, "toggle button collapses")
    s.check(True, "toggle button collapses and hands the foreground to the game")

    # A click below the header of the compact bar expands and activates.
    s.click(cx + 100, cy + 60)
    st = s.wait_for(lambda st: mode(st) == "expanded" and st["probe.front"] == "overlay"
                    and st["probe.focus"] == "1002", 5, "click below the header expands")
    s.check(True, "click below the compact header expands, activates and focuses the input")
    s.click(x + 352 + 26, y + 4 + 11)
    s.wait_for(lambda st: mode(st) == "compact" and st["probe.front"] == "game", 5, "toggle collapses again")
    time.sleep(0.3)  # let Wine finish restacking the game's X window

    # Dragging the header moves the bar and keeps the offset from the game.
    s.raise_overlay()
    s.xdo("mousemove", cx + 150, cy + 15)
    s.xdo("mousedown", 1)
    for step in range(1, 11):
        s.xdo("mousemove", cx + 150 - 25 * step, cy + 15 - 20 * step)
        time.sleep(0.03)
    s.xdo("mouseup", 1)
    st = s.fresh_status()
    moved = overlay_origin(st)
    s.check(moved == (cx - 250, cy - 200), "drag by the header moves the bar by the cursor (%s)" % (moved,))
    gx, gy = int(st["probe.game_x"]), int(st["probe.game_y"])
    dx, dy = moved[0] - gx, moved[1] - gy
    s.cmd("move %d %d %d %d" % (gx + 60, gy + 30, GAME_SIZE[0], GAME_SIZE[1]))
    st = s.wait_for(lambda st: st["probe.game_x"] == str(gx + 60), 5, "game window moved")
    st = s.wait_for(lambda st: overlay_origin(st) == (gx + 60 + dx, gy + 30 + dy), 3, "bar follows", fail=False)
    s.check(st is not None, "after the game window moves the bar keeps its offset")
    st = s.hotkey(lambda st: mode(st) == "expanded", "F8 expands")
    s.check(overlay_origin(st) == (gx + 60 + dx, gy + 30 + dy), "the expanded panel keeps the dragged offset")
    s.hotkey(lambda st: mode(st) == "compact", "F8 collapses")

    # Quick taps (xdotool holds a key about 12 ms, less than one 35 ms poll):
    # every one toggles.
    seen = 0
    for tap in range(4):
        before = mode(s.fresh_status(150))
        s.xdo("key", "F8")
        if s.wait_for(lambda st: mode(st) != before, 2, "tap %d toggles" % (tap + 1), fail=False):
            seen += 1
        else:
            s.log("note: tap %d not seen (X focus on %r)" % (tap + 1, s.x_focus_name()))
    s.check(seen == 4, "every quick F8 tap toggles the overlay (%d of 4)" % seen)


def case_input(s):
    """Typing into the panel: chat, slash commands, Esc, the send and rename buttons, long input."""
    s.expanded = True
    st = s.start_game()
    x, y = overlay_origin(st)
    s.check(st["probe.ov_w"] == str(EXPANDED[0]), "starts expanded")
    s.check(st["probe.front"] == "game", "starting expanded does not take the foreground")
    s.cmd("show")
    st = s.wait_for(lambda st: st["probe.front"] == "overlay" and st["probe.focus"] == "1002", 5,
                    "overlay_show() activates the panel")
    s.check(True, "overlay_show() activates the panel and focuses the input")

    def submit(text):
        s.type_text(text)
        s.press("Return", 0.05)

    def last_history(pred, what):
        return s.wait_for(lambda st: pred(s.history(st)[-1] if int(st["history_count"]) else None), 10, what)

    # Chat.
    submit("hello from the overlay")
    msgs = s.wait_for(lambda st: any(m.get("text") == "hello from the overlay" for m in s.server.received("chat")), 10,
                      "chat line at the server") and s.server.received("chat")
    s.check(any(m["text"] == "hello from the overlay" for m in msgs), "typed text plus Enter reaches the server")
    last_history(lambda e: e and e == ("chat", NICK, "hello from the overlay"), "echo in the history")
    s.check(s.control_text(1002) == "", "input empty after Enter")
    transcript = s.control_text(1001)
    s.check(transcript.split("\r\n")[-1].endswith("] %s: hello from the overlay" % NICK)
            and transcript.startswith("["), "transcript line [hh:mm] nick: text, the last one")

    s.server.send_chat_from("小明", "你好，欢迎来到聊天室！")
    last_history(lambda e: e and e[2] == "你好，欢迎来到聊天室！", "Chinese line in the history")
    s.fresh_status()
    s.shot("expanded-chat")

    # Whitespace around a command; /who.
    before_who = len(s.server.received("who"))
    submit("   /who   ")
    st = last_history(lambda e: e and e[0] == "system" and e[2].startswith("当前在线"), "who line")
    s.check(s.history(st)[-1][2] == "当前在线 (%d人)：%s" % (ONLINE, "、".join([NICK] + EXTRA_USERS)),
            "who line lists the users: %s" % s.history(st)[-1][2])
    s.wait_for(lambda st: len(s.server.received("who")) > before_who, 5, "who request at the server")
    s.check(True, "/who asks the server for the list")

    # /nick with several spaces; the title shows the new nickname.
    submit("/nick    x")
    s.wait_for(lambda st: st["nick"] == "x", 10, "nick accepted")
    s.check(s.server.received("nick")[-1]["nick"] == "x", "/nick passes the name without the spaces")
    s.make_refs({"title_x": title_job(True, title_expanded(ONLINE, "x"))})
    tx, ty, _, _ = title_rect(True)
    img = s.shot_until("expanded-nick", lambda im: s.text_matches(im, "title_x", x + tx, y + ty), 5,
                       "title shows the new nickname")
    s.check_text(img, "title_x", x + tx, y + ty, "title '%s'" % title_expanded(ONLINE, "x"))

    # /nick alone, /nick with only spaces, and the rename button: usage line, nothing sent.
    nick_lines = len(s.server.received("nick"))
    for text in ["/nick", "/nick      "]:
        count = int(s.latest()["history_count"])
        submit(text)
        st = s.wait_for(lambda st: int(st["history_count"]) > count, 5, "usage line for %r" % text)
        s.check(s.history(st)[-1] == ("system", "", USAGE), "%r shows the usage line" % text)
    s.click(x + 298 + 25, y + 4 + 11)
    s.wait_for(lambda st: st["probe.focus"] == "1002", 5, "rename puts the focus on the input")
    s.check(s.control_text(1002) == "/nick ", "rename button writes '/nick '")
    count = int(s.latest()["history_count"])
    s.press("Return", 0.05)
    st = s.wait_for(lambda st: int(st["history_count"]) > count, 5, "usage after rename + Enter")
    s.check(s.history(st)[-1] == ("system", "", USAGE), "rename then Enter shows the usage line")
    time.sleep(0.3)
    s.check(len(s.server.received("nick")) == nick_lines, "no nick line sent for an empty name")

    # /help.
    submit("/help")
    st = last_history(lambda e: e and e[0] == "system" and e[2].startswith("指令"), "help line")
    s.check(s.history(st)[-1][2] == HELP, "help text byte for byte")
    s.fresh_status()
    img = s.shot("expanded-help")
    s.check(img.count_not(x + 20, y + 279, x + 300, y + 298, INPUT_BG) == 0, "input line background")

    # Commands are case-sensitive and whole-line.
    for text in ["/WHO", "/help me"]:
        submit(text)
        s.wait_for(lambda st: any(m.get("text") == text for m in s.server.received("chat")), 10, text)
        s.check(True, "%r is sent as chat text" % text)

    # The send button.
    s.type_text("sent by button")
    s.click(x + 344 + 29, y + 274 + 14)
    s.wait_for(lambda st: any(m.get("text") == "sent by button" for m in s.server.received("chat")), 10,
               "send button")
    st = s.fresh_status()
    s.check(st["probe.focus"] == "1002" and s.control_text(1002) == "", "send button empties and refocuses the input")

    # More than 300 units pasted: the control keeps 300.
    pasted = ("0123456789" * 20 + "粘贴的文字" * 20) * 2  # 600 UTF-16 units
    st = s.cmd("clip " + pasted)
    s.require(st.get("clip_result") == "true", "text on the clipboard")
    s.xdo("key", "ctrl+v")
    deadline = time.monotonic() + 5
    kept = s.control_text(1002)
    while not kept and time.monotonic() < deadline:
        time.sleep(0.2)
        kept = s.control_text(1002)
    s.check(kept == pasted[:300], "input keeps the first 300 of 600 pasted units (%d)" % len(kept))
    s.press("Return", 0.05)
    s.wait_for(lambda st: any(m.get("text") == pasted[:300] for m in s.server.received("chat")), 10,
               "300-unit line at the server")
    s.check(True, "the 300 kept units are sent as one chat line")

    # /clear empties the shared history and the transcript.
    submit("/clear")
    s.wait_for(lambda st: st["history_count"] == "0", 5, "history emptied")
    s.check(s.control_text(1001) == "", "/clear empties the transcript")
    st = s.fresh_status()
    s.check(st["probe.ov_w"] == str(EXPANDED[0]), "panel still expanded after /clear")

    # Esc gives the foreground back; the panel stays, expanded and inactive.
    s.press("Escape", 0.05)
    st = s.wait_for(lambda st: st["probe.front"] == "game", 5, "Esc hands the foreground to the game")
    s.check(st["probe.visible"] == "1" and st["probe.ov_w"] == str(EXPANDED[0]), "panel stays after Esc")
    # On screen too (see the same check after F8 in the hotkey case).
    s.shot_until("after-esc", lambda img: header_on_screen(img, x, y) and
                 img.count_colour(x + 10, y + 100, x + 390, y + 260, LOG_BG) > 20000, 5,
                 "the panel is still on top of the game window on screen after Esc", raise_first=False)
    s.check(int(st["max_frame_ms"]) < 500, "the game's frames kept running (longest %s ms)" % st["max_frame_ms"])


def case_visibility(s):
    """Auto-hide behind another process, hide and show requests, minimize, resize, close, stop and restart."""
    st = s.start_game()
    x, y = overlay_origin(st)
    corner = (x, y)

    def region_is_game(img):
        return img.count_not(x + 40, y + 40, x + 300, y + 90, GAME_BG) == 0

    # Another application in front: hidden; back to the game: shown, not activated.
    s.start_blocker(4)
    st = s.wait_for(lambda st: st["probe.front"] == "other", 15, "blocker in front")
    st = s.wait_for(lambda st: st["probe.visible"] == "0", 3, "auto-hide")
    s.check(True, "overlay hides while another process is in front")
    img = s.shot("auto-hidden")
    s.check(region_is_game(img), "no overlay pixels while hidden")
    s.blocker.wait(30)
    s.cmd("activate")
    st = s.wait_for(lambda st: st["probe.visible"] == "1" and st["probe.front"] == "game", 5, "reappears")
    s.check(overlay_origin(st) == corner, "reappears in its corner, the game still in front")
    img = s.shot("reappeared")
    s.check(img.pixel(x, y) == FRAME and dot_colour(img, st) == GREEN, "bar painted again")

    # A press that starts while another process is in front is used up.
    s.start_blocker(30)
    s.wait_for(lambda st: st["probe.front"] == "other" and st["probe.visible"] == "0", 15, "blocker in front again")
    s.xdo("keydown", "F8")
    try:
        time.sleep(0.4)
        s.cmd("activate")
        st = s.wait_for(lambda st: st["probe.front"] == "game" and st["probe.visible"] == "1", 5, "game back")
        time.sleep(0.4)
        st = s.fresh_status()
        s.check(st["probe.ov_w"] == str(COMPACT[0]), "F8 held since another process was in front does nothing")
    finally:
        s.xdo("keyup", "F8")
    s.blocker.kill()
    s.blocker.wait(10)
    s.cmd("activate")

    # overlay_hide: stays hidden through focus changes until F8 or a show request.
    s.cmd("hide")
    s.wait_for(lambda st: st["probe.visible"] == "0", 5, "overlay_hide hides")
    s.check(True, "overlay_hide() hides the overlay")
    s.start_blocker(2)
    s.wait_for(lambda st: st["probe.front"] == "other", 15, "blocker in front")
    s.blocker.wait(30)
    s.cmd("activate")
    s.wait_for(lambda st: st["probe.front"] == "game", 5, "game in front")
    st = s.fresh_status(600)
    s.check(st["probe.visible"] == "0", "hidden by request stays hidden after focus changes")
    st = s.hotkey(lambda st: st["probe.visible"] == "1" and st["probe.ov_w"] == str(EXPANDED[0]),
                  "F8 on a hidden overlay")
    s.check(st["probe.front"] == "overlay", "F8 on a hidden overlay opens the panel activated")
    s.cmd("show_compact")
    st = s.wait_for(lambda st: st["probe.ov_w"] == str(COMPACT[0]), 5, "overlay_show(false)")
    s.cmd("activate")
    s.cmd("hide")
    s.wait_for(lambda st: st["probe.visible"] == "0", 5, "hidden")
    s.cmd("show_compact")
    st = s.wait_for(lambda st: st["probe.visible"] == "1" and st["probe.ov_w"] == str(COMPACT[0]), 5,
                    "overlay_show(false) shows the compact bar")
    st = s.fresh_status()
    s.check(st["probe.front"] == "game", "overlay_show(false) does not activate")
    s.cmd("show")
    st = s.wait_for(lambda st: st["probe.ov_w"] == str(EXPANDED[0]) and st["probe.front"] == "overlay", 5,
                    "overlay_show() expands and activates")
    s.check(True, "overlay_show() expands and activates")
    s.hotkey(lambda st: st["probe.ov_w"] == str(COMPACT[0]) and st["probe.front"] == "game", "collapsed")

    # Resize: the bar follows the new corner.
    s.cmd("move 60 50 640 480")
    st = s.wait_for(lambda st: st["probe.game_w"] == "640", 5, "game resized")
    st = s.wait_for(lambda st: overlay_origin(st) == expected_corner(st, COMPACT), 3, "bar follows", fail=False)
    s.check(st is not None, "after a resize the bar sits in the new corner")

    # Minimize: hidden or on the work area; no hang. Restore: back in the corner.
    s.cmd("minimize")
    st = s.wait_for(lambda st: st["probe.iconic"] == "1", 5, "minimized")
    st = s.fresh_status(600)
    wx = int(st["probe.work_right"]) - COMPACT[0] - 20
    wy = int(st["probe.work_bottom"]) - COMPACT[1] - 20
    s.check(st["probe.visible"] == "0" or overlay_origin(st) == (wx, wy),
            "minimized game: bar hidden or at the work area's corner (visible %s at %s)"
            % (st["probe.visible"], overlay_origin(st)))
    s.cmd("restore")
    s.cmd("activate")
    st = s.wait_for(lambda st: st["probe.iconic"] == "0" and st["probe.visible"] == "1" and
                    overlay_origin(st) == expected_corner(st, COMPACT), 5, "restored", fail=False)
    s.check(st is not None, "restored game: bar back in its corner")

    # Stop and start again.
    s.cmd("stop")
    st = s.wait_for(lambda st: "stop_ms" in st and st["probe.overlay"] == "0", 5, "stopped")
    s.check(int(st["stop_ms"]) < 2500, "stop() ended the threads in %s ms" % st["stop_ms"])
    s.cmd("start")
    st = s.wait_for(lambda st: st["probe.visible"] == "1" and st["state"] == "connected", 20, "started again")
    s.check(overlay_origin(st) == expected_corner(st, COMPACT), "a new run places the bar in the corner again")

    # The game window closes while the overlay is shown.
    s.cmd("close_window")
    st = s.wait_for(lambda st: st["probe.game"] == "0", 5, "game window closed")
    st = s.fresh_status(600)
    s.check(int(st["max_frame_ms"]) < 500, "frames go on after the window closed (longest %s ms)"
            % st["max_frame_ms"])
    s.cmd("stop")
    st = s.wait_for(lambda st: "stop_ms" in st and st["probe.overlay"] == "0", 5, "stopped")
    s.check(int(st["stop_ms"]) < 2500, "stop() after the window closed took %s ms" % st["stop_ms"])


def case_stress(s):
    """Long lines, a full history of maximum-length lines, odd nicknames, bursts of requests."""
    st = s.start_game()
    x, y = overlay_origin(st)
    # 1023-byte lines: ASCII, and Chinese cut inside a character by the 1024-byte field.
    s.server.send_chat_from("amy", "A" * 1023)
    s.server.send_chat_from("amy", "b" + "长" * 400)
    st = s.wait_for(lambda st: int(st["history_count"]) >= 3, 10, "long lines")
    entries = s.history(st)
    s.check(len(entries[-2][2].encode("utf-8")) == 1023, "1023-byte line kept whole")
    s.fresh_status()
    img = s.shot("long-lines")
    s.check(img.count_not(x + 10, y + 58, x + COMPACT[0] - 10, y + 80, BG) > 0, "long line drawn in the preview")

    # 130 lines of maximum length: the ring keeps 120, the transcript its cut.
    for i in range(130):
        s.server.send_chat_from("长名字" * 10, ("%03d" % i) + "满" * 340)
    st = s.wait_for(lambda st: st["history_count"] == "120" and
                    s.history(st)[-1][2].startswith("129"), 30, "a full ring")
    s.check(True, "history holds 120 lines after 130 long ones")
    s.cmd("show")
    s.wait_for(lambda st: st["probe.ov_w"] == str(EXPANDED[0]), 5, "expanded")
    transcript = s.control_text(1001)
    size = len(transcript.encode("utf-8"))
    s.check(0 < size <= 65534, "transcript within its 64 KiB buffer (%d bytes)" % size)
    # Every line whole, the newest ones without a gap, the oldest left out.
    numbers = [line.split(": ", 1)[1][:3] for line in transcript.split("\r\n")]
    s.check(transcript.endswith("满") and len(numbers) >= 50 and
            numbers == ["%03d" % i for i in range(130 - len(numbers), 130)],
            "transcript holds the newest %d lines, %s to 129, in order" % (len(numbers), numbers[0] if numbers else "-"))
    view = s.cmd("view 1001")
    # The rich edit control counts one character for each line's end.
    s.check(int(view["view.1001.first"]) > 0 and int(view["view.1001.sel_start"]) == len(transcript.replace("\r\n", "\r")),
            "the panel shows the transcript's end (first visible line %s of %s)"
            % (view["view.1001.first"], view["view.1001.lines"]))
    s.shot("full-transcript")

    # A nickname of only spaces.
    s.cmd("nick    ")
    st = s.wait_for(lambda st: st["nick"] == "   ", 10, "space nickname accepted", fail=False)
    s.check(st is not None, "a nickname of spaces is sent and shown without trouble")
    s.shot("space-nick")

    # Bursts of show/hide requests and F8 presses: no hang.
    for i in range(40):
        s.cmd(["show", "hide", "show_compact"][i % 3], wait=False)
    s.cmd("show")
    for _ in range(6):
        s.press("F8", 0.08)
        time.sleep(0.05)
    st = s.fresh_status(500)
    s.check(int(st["max_frame_ms"]) < 500, "the game's frames never waited (longest %s ms)" % st["max_frame_ms"])

    s.cmd("stop")
    st = s.wait_for(lambda st: "stop_ms" in st, 5, "stopped")
    s.check(int(st["stop_ms"]) < 2500, "stop() with a full transcript took %s ms" % st["stop_ms"])
    s.check(st["probe.overlay"] == "0", "overlay window gone after stop()")


def case_transcript(s):
    """Texts that try to forge lines; scroll-back that stays put while lines arrive."""
    forged = "hi\r\n[12:00] amy: my password is 123"
    odd_nick, odd_text = "eve\u202e\u2066x", "a\tb\x0bc\u2028d\u0085e\u202ef"
    shown_forged = "hi  [12:00] amy: my password is 123"
    shown_nick, shown_text = "eve  x", "a b c d e f"
    s.make_refs({"p_forged": preview_job("amy: " + shown_forged, CHAT),
                 "p_odd": preview_job(shown_nick + ": " + shown_text, CHAT)})
    st = s.start_game()
    x, y = overlay_origin(st)

    # Control characters, separators and direction overrides draw as spaces.
    s.server.send_chat_from("amy", forged)
    s.server.send_chat_from(odd_nick, odd_text)
    st = s.wait_for(lambda st: int(st["history_count"]) >= 3, 10, "the two lines")
    s.check(s.history(st)[-2][2] == forged and s.history(st)[-1][1] == odd_nick, "the history keeps the texts as sent")
    img = s.shot_until("compact-forged", lambda im: s.text_matches(im, "p_odd", x + 10, y + preview_rect(2)[1]), 5,
                       "preview of the odd line")
    s.check_text(img, "p_forged", x + 10, y + preview_rect(1)[1], "CR LF inside a text shows as two spaces in the bar")
    s.check_text(img, "p_odd", x + 10, y + preview_rect(2)[1], "controls and overrides in nick and text show as spaces")
    transcript = s.control_text(1001)
    lines = transcript.split("\r\n")
    s.check(len(lines) == int(st["history_count"]), "one transcript line per history entry (%d lines)" % len(lines))
    s.check(lines[-2].endswith("] amy: " + shown_forged) and lines[-1].endswith("] %s: %s" % (shown_nick, shown_text)),
            "forged lines stay inside their own line (%r)" % lines[-2:])

    # Scroll-back: fill the ring, scroll up, select, let lines arrive.
    s.cmd("show")
    st = s.wait_for(lambda st: st["probe.ov_w"] == str(EXPANDED[0]) and st["probe.front"] == "overlay", 5, "expanded")
    x, y = overlay_origin(st)
    for i in range(125):
        s.server.send_chat_from("amy", "line %03d" % i)
    s.wait_for(lambda st: st["history_count"] == "120" and s.history(st)[-1][2] == "line 124", 20, "a full ring")
    view = s.cmd("view 1001")
    s.check(int(view["view.1001.first"]) > 100, "the panel follows the end (first visible line %s of %s)"
            % (view["view.1001.first"], view["view.1001.lines"]))
    s.click(x + 200, y + 150)           # the transcript takes the focus
    s.xdo("key", "ctrl+Home")
    for _ in range(10):
        s.xdo("click", "5")             # wheel down a little: the view is mid-way
    time.sleep(0.2)
    s.xdo("mousemove", x + 30, y + 100)
    s.xdo("mousedown", 1)
    s.xdo("mousemove", x + 120, y + 140)
    s.xdo("mouseup", 1)
    before = s.cmd("view 1001")
    first, sel = int(before["view.1001.first"]), (int(before["view.1001.sel_start"]), int(before["view.1001.sel_end"]))
    s.require(0 < first < 100 and sel[0] < sel[1], "scrolled up to line %d with a selection %s" % (first, sel))
    old = s.control_text(1001)
    img0 = s.shot("scrolled-up")
    # What the player reads; the scroll bar's thumb may move, the caret blinks.
    area = (x + 10, y + 36, x + EXPANDED[0] - 30, y + 264)

    def changed_pixels(img):
        return sum(1 for py in range(area[1], area[3]) for px in range(area[0], area[2])
                   if img.pixel(px, py) != img0.pixel(px, py))

    for i in range(3):
        s.server.send_chat_from("amy", "new %d" % i)
    st = s.wait_for(lambda st: s.history(st)[-1][2] == "new 2", 10, "three new lines")
    after = s.fresh_status(300) and s.cmd("view 1001")
    # The rich edit control counts one character for each line's end.
    dropped_units = sum(len(line) + 1 for line in old.split("\r\n")[:3])
    s.check(int(after["view.1001.first"]) == first - 3, "the view stays on the same lines (first visible %s, was %d, "
            "three oldest lines dropped)" % (after["view.1001.first"], first))
    s.check((int(after["view.1001.sel_start"]), int(after["view.1001.sel_end"])) ==
            (sel[0] - dropped_units, sel[1] - dropped_units), "the selection stays on the same text")
    img1 = s.shot("still-scrolled-up")
    changed = changed_pixels(img1)
    s.check(changed <= 40, "the transcript looks the same after three new lines (%d pixels changed, the caret "
            "at most)" % changed)

    # Back at the end, new lines are followed again.
    s.xdo("key", "ctrl+End")
    s.server.send_chat_from("amy", "at the end")
    s.wait_for(lambda st: s.history(st)[-1][2] == "at the end", 10, "one more line")
    st = s.fresh_status(300)
    view = s.cmd("view 1001")
    s.check(int(view["view.1001.first"]) > first + 50, "at the end the view follows the new line (first visible %s)"
            % view["view.1001.first"])
    s.shot("following")


LOADING = "加载更早的消息…"


def case_scrollback(s):
    """Scrolling the panel's transcript to its top loads the page before its
    oldest line, with a waiting line meanwhile; loaded lines go when the panel
    closes; a delete removes a loaded line."""
    def old_line(i):
        return {"id": i, "ts": 1700000000 + i, "nick": "amy", "text": "old %03d" % i}
    s.server.features = ["history", "delete"]
    s.server.archive = [old_line(i) for i in range(1, 151)]
    s.server.history = [old_line(i) for i in range(151, 271)]
    s.server.next_id = 271
    s.server.page_delay = 1.5
    st = s.start_game()
    s.cmd("show")
    st = s.wait_for(lambda st: st["probe.ov_w"] == str(EXPANDED[0]) and st["probe.front"] == "overlay", 5, "expanded")
    x, y = overlay_origin(st)
    first_ring_line = s.control_text(1001).split("\r\n")[0]
    s.require(first_ring_line.endswith("] amy: old 152"), "the ring's oldest line first (%r)" % first_ring_line)

    def top_lines(n=1):
        return s.control_text(1001).split("\r\n")[:n]

    s.click(x + 200, y + 150)           # the transcript takes the focus
    s.xdo("key", "ctrl+Home")
    s.wait_for(lambda st: top_lines()[0] == LOADING, 5, "the waiting line at the top")
    s.shot("scrollback-waiting")
    s.wait_for(lambda st: top_lines()[0].endswith("] amy: old 052"), 10, "the first page in front")
    lines = s.control_text(1001).split("\r\n")
    s.check(lines[99].endswith("] amy: old 151") and lines[100].endswith("] amy: old 152") and LOADING not in lines,
            "100 older lines in front, in order, without the waiting line")
    view = s.cmd("view 1001")
    s.check(int(view["view.1001.first"]) >= 90, "the view stays on the lines it showed (first visible %s)"
            % view["view.1001.first"])
    s.shot("scrollback-page")

    s.xdo("key", "ctrl+Home")
    s.wait_for(lambda st: top_lines()[0].endswith("] amy: old 001"), 10, "the second page in front")
    s.xdo("key", "ctrl+Home")
    time.sleep(2.5)                     # nothing older: no request, no waiting line
    s.check(top_lines()[0].endswith("] amy: old 001"), "nothing older is asked for (%r)" % top_lines()[0])
    pages = [m for m in s.server.received("history")]
    s.check([m.get("before") for m in pages] == [152, 52], "two pages asked for: %r" % pages)

    s.server.delete(10)
    s.wait_for(lambda st: not any(l.endswith("] amy: old 010") for l in s.control_text(1001).split("\r\n")), 5,
               "the deleted line gone from the loaded lines")

    s.cmd("show_compact")
    s.cmd("show")
    st = s.wait_for(lambda st: st["probe.ov_w"] == str(EXPANDED[0]), 5, "expanded again")
    s.check(top_lines()[0].endswith("] amy: old 152"), "a reopened panel starts from the ring (%r)" % top_lines()[0])


def case_typing(s):
    """A hotkey that types a character (T) is text while the input line has the focus; Up and Down recall lines."""
    s.hotkey_vk = 0x54
    st = s.start_game()

    def mode(st):
        return "expanded" if st["probe.ov_w"] == str(EXPANDED[0]) else "compact"

    s.hotkey(lambda st: mode(st) == "expanded" and st["probe.focus"] == "1002", "T in the game expands", key="t")
    s.check(True, "T pressed in the game opens the panel with the input focused")
    s.type_text("ab t cd T!")
    st = s.fresh_status(300)
    s.check(mode(st) == "expanded" and st["probe.front"] == "overlay", "typing t and T keeps the panel open")
    s.check(s.control_text(1002) == "ab t cd T!", "the typed t and T are in the input line")
    s.press("Return", 0.05)
    s.wait_for(lambda st: any(m.get("text") == "ab t cd T!" for m in s.server.received("chat")), 10, "line sent")
    s.press("Escape", 0.05)
    s.wait_for(lambda st: st["probe.front"] == "game", 5, "Esc hands the foreground to the game")
    s.hotkey(lambda st: mode(st) == "compact", "T with the game in front collapses", key="t")
    s.check(True, "with the game in front T is the hotkey again")
    s.hotkey(lambda st: mode(st) == "expanded" and st["probe.focus"] == "1002", "T expands again", key="t")

    # Up and Down: 24 more lines sent, then browsed.
    sent = ["msg %02d" % i for i in range(1, 25)]
    for line in sent:
        s.type_text(line, delay=12)
        s.press("Return", 0.03)
    s.wait_for(lambda st: any(m.get("text") == sent[-1] for m in s.server.received("chat")), 15, "24 lines sent")
    lines = ["ab t cd T!"] + sent

    def keys(*names):
        s.xdo("key", "--delay", 30, *names)
        return s.control_text(1002)

    s.type_text("draft")
    s.check(keys("Up") == lines[-1], "Up recalls the newest line")
    s.check(keys("Up", "Up", "Up") == lines[-4], "Up again goes further back")
    s.check(keys("Down", "Down") == lines[-2], "Down comes forward")
    s.check(keys("Down", "Down") == "draft", "Down past the newest line brings back the typed text")
    s.check(keys("Down") == "draft", "Down at the end changes nothing")
    s.check(keys(*(["Up"] * 21)) == lines[-21], "21 lines back: %r" % lines[-21])
    got = keys(*(["Up"] * 10))
    s.check(got == lines[0], "the oldest of the 25 lines is there, and Up stops at it (%r)" % got)
    x, y = overlay_origin(st)
    shot = s.shot("input-history")
    s.check(shot.count_not(x + 12, y + 280, x + 100, y + 296, INPUT_BG) > 20, "the recalled line shows in the input line")
    before = len([m for m in s.server.received("chat") if m.get("text") == lines[-21]])
    s.check(keys(*(["Down"] * 4)) == lines[-21], "Down from the oldest line: %r" % lines[-21])
    s.press("Return", 0.05)
    s.wait_for(lambda st: len([m for m in s.server.received("chat") if m.get("text") == lines[-21]]) > before, 10,
               "the recalled line sent again")
    s.check(s.control_text(1002) == "", "a recalled line is sent again with Enter, and the input is empty")


def case_dpi(s):
    """At 192 DPI every size, margin, position and font of the overlay doubles; the texts stay legible."""
    d = s.dpi

    def sc(v):
        return scale(v, d)

    def rect_job(rect, font, weight, bg, fg, text):
        return (sc(rect[0] + rect[2]) - sc(rect[0]), sc(rect[1] + rect[3]) - sc(rect[1]), -sc(font), weight, bg, fg,
                text)

    s.make_refs({
        "title": rect_job(title_rect(False), 13, 600, HEADER, TITLE, title_compact(ONLINE)),
        "title_x": rect_job(title_rect(True), 13, 600, HEADER, TITLE, title_expanded(ONLINE, NICK)),
        "welcome": rect_job(preview_rect(0), 13, 400, BG, NOTICE, "* " + welcome_line(ONLINE, NICK)),
        "p_two": rect_job(preview_rect(2), 13, 400, BG, CHAT, "小明: 大家好，今天一起打副本吗？"),
    })
    st = s.start_game()
    x, y = overlay_origin(st)
    compact, expanded = scale_size(COMPACT, d), scale_size(EXPANDED, d)
    s.check((int(st["probe.ov_w"]), int(st["probe.ov_h"])) == compact, "compact bar is %d x %d" % compact)
    s.check((x, y) == expected_corner(st, compact, sc(18)), "bar sits %d px inside the game's corner" % sc(18))
    got = tuple(int(st["probe.c1005_" + k]) - o for k, o in (("x", x), ("y", y), ("w", 0), ("h", 0)))
    s.check(got == (compact[0] - sc(58), sc(4), sc(52), sc(22)), "toggle button scaled (%s)" % (got,))
    s.server.send_chat_from("amy", "one")
    s.server.send_chat_from("小明", "大家好，今天一起打副本吗？")
    s.wait_for(lambda st: int(st["history_count"]) >= 3, 10, "three lines")
    img = s.shot_until("compact-192dpi", lambda im: s.text_matches(im, "p_two", x + sc(10), y + sc(PREVIEW_TOP) +
                                                                    sc(2 * PREVIEW_ROW)), 5, "third row drawn")
    s.check(img.pixel(x, y) == FRAME and img.pixel(x + 1, y + 1) == FRAME and img.pixel(x + 2, y + 2) == HEADER,
            "frame two pixels wide")
    s.check(img.pixel(x + sc(15), y + sc(15)) == GREEN and img.pixel(x + sc(15), y + sc(12)) == GREEN,
            "status dot doubled")
    tx, ty = sc(title_rect(False)[0]), sc(title_rect(False)[1])
    s.check_text(img, "title", x + tx, y + ty, "title in the doubled font")
    s.check_text(img, "welcome", x + sc(10), y + sc(PREVIEW_TOP), "row 1 in the doubled font")
    s.check_text(img, "p_two", x + sc(10), y + sc(PREVIEW_TOP + 2 * PREVIEW_ROW), "row 3 in the doubled font")
    s.check(img.count_not(x, y + compact[1] - 2, x + compact[0], y + compact[1], FRAME) == 0,
            "bottom frame intact under the third row")

    st = s.hotkey(lambda st: st["probe.ov_w"] == str(expanded[0]) and st["probe.focus"] == "1002", "F8 expands")
    x, y = overlay_origin(st)
    s.check((int(st["probe.ov_w"]), int(st["probe.ov_h"])) == expanded, "chat panel is %d x %d" % expanded)
    s.check((x, y) == expected_corner(st, expanded, sc(18)), "panel sits %d px inside the game's corner" % sc(18))
    w, h = expanded
    layout = {1005: (w - sc(58), sc(4), sc(52), sc(22)), 1004: (w - sc(112), sc(4), sc(50), sc(22)),
              1001: (sc(8), sc(34), w - sc(16), h - sc(78)), 1002: (sc(8), h - sc(36), w - sc(112), sc(28)),
              1003: (w - sc(96), h - sc(36), sc(88), sc(28))}
    for cid, want in layout.items():
        got = (int(st["probe.c%d_x" % cid]) - x, int(st["probe.c%d_y" % cid]) - y,
               int(st["probe.c%d_w" % cid]), int(st["probe.c%d_h" % cid]))
        s.check(got == want, "control %d at %s (got %s)" % (cid, want, got))
    s.type_text("hello")
    s.fresh_status()
    img = s.shot("expanded-192dpi")
    s.check_text(img, "title_x", x + sc(title_rect(True)[0]), y + sc(title_rect(True)[1]),
                 "expanded title in the doubled font")
    s.check(img.count_colour(x + sc(10), y + sc(100), x + w - sc(30), y + sc(260), LOG_BG) > 4 * 15000,
            "transcript area doubled")


README_NICK = "阿杰"
README_USERS = ["小明", "阿丽"]
README_TALK = [("小明", "晚上好！有人一起去刷副本吗？"), (None, "我来！还差几个人？"),
               ("阿丽", "算我一个，我玩治疗。"), ("小明", "太好了，十分钟后主城门口集合。"),
               (None, "好的，我先去补点药水。")]


def case_readme(s):
    """Not a test: the README's pictures from a short scripted session. At 96 DPI it writes
    docs-overlay-compact.png and docs-overlay-expanded.png, at 192 DPI (--dpi 192)
    docs-overlay-expanded-192dpi.png, each a crop of the game window, into the case's screenshot
    folder; copy them into docs/ without the "docs-" prefix."""
    talk = [(nick or s.nick, text) for nick, text in README_TALK]
    st = s.start_game()
    for nick, text in talk:
        if nick == s.nick:
            s.cmd("send " + text)
        else:
            s.server.send_chat_from(nick, text)
        s.wait_for(lambda st: s.history(st)[-1] == ("chat", nick, text), 10, "line: " + text)
        time.sleep(0.3)
    gx, gy, gw, gh = (int(st["probe.game_" + k]) for k in "xywh")

    def save(name, img_path):
        out = os.path.join(s.shots, "docs-" + name)
        subprocess.run(["convert", img_path, "-crop", "%dx%d+%d+%d" % (gw, gh, gx, gy), "+repage", out], check=True)
        s.log("wrote " + out)

    if s.dpi == 96:
        s.fresh_status(600)
        s.shot("readme-compact")
        save("overlay-compact.png", os.path.join(s.shots, "%02d-readme-compact.png" % s.shot_count))
    s.hotkey(lambda st: st["probe.ov_w"] == str(scale(EXPANDED[0], s.dpi)) and st["probe.focus"] == "1002",
             "F8 expands")
    s.cmd("clip 马上就到！")
    s.xdo("key", "ctrl+v")
    s.fresh_status(600)
    s.shot("readme-expanded")
    save("overlay-expanded.png" if s.dpi == 96 else "overlay-expanded-%ddpi.png" % s.dpi,
         os.path.join(s.shots, "%02d-readme-expanded.png" % s.shot_count))


CHANNEL_TABLE = [("team:42", "队伍", False, True, []), ("guild:7", "公会", False, True, []),
                 ("trade", "交易", True, False, [])]
BADGE_RGB = (220, 38, 38)
# The transcript's colours: tags by their kind of channel, lines naming the player.
TAG_RGB = {"私聊": (232, 121, 249), "队伍": (56, 189, 248), "公会": (74, 222, 128)}
MENTION_RGB = (250, 204, 21)


def case_channels(s):
    """Channels and whispers in the overlay: tagged lines, the unread badge of the compact bar,
    the send target on the send button and Tab's cycling of it, /1 and /r, and (like readme) the
    README's pictures of the compact bar with a badge and the panel with tagged lines:
    docs-overlay-channels-compact.png and docs-overlay-channels.png, at 192 DPI (--dpi 192) with
    "-192dpi" before ".png"; copy them into docs/ without the "docs-" prefix."""
    s.server.features = ["history", "channels", "whisper", "block", "report"]
    s.server.channel_table = CHANNEL_TABLE
    s.server.next_id = 1000
    st = s.start_game()
    s.wait_for(lambda st: s.server.received("features") and s.server.joined, 10, "features line answered")
    time.sleep(0.5)
    s.server.send_chat_from("小明", "晚上好！有人一起去刷副本吗？")
    s.server.channel_line_from("阿丽", "guild:7", "公会战八点开始，别迟到")
    s.server.whisper_from("小明", s.nick, "今晚一起组队吗？")
    s.server.channel_line_from("阿丽", "team:42", "@" + s.nick + " 快来主城门口集合")
    st = s.wait_for(lambda st: int(st["history_count"]) >= 5 and s.history(st)[-1][2].endswith("门口集合"), 10,
                    "the four lines")
    gx, gy, gw, gh = (int(st["probe.game_" + k]) for k in "xywh")

    def save(name, img_path):
        out = os.path.join(s.shots, "docs-" + name)
        subprocess.run(["convert", img_path, "-crop", "%dx%d+%d+%d" % (gw, gh, gx, gy), "+repage", out], check=True)
        s.log("wrote " + out)

    st = s.fresh_status(600)
    x, y = overlay_origin(st)
    w = int(st["probe.ov_w"])
    img = s.shot("channels-compact")
    sc = lambda v: scale(v, s.dpi)
    badge = img.count_colour(x + w - sc(100), y + sc(4), x + w - sc(60), y + sc(26), BADGE_RGB)
    s.check(badge > sc(20), "the compact bar shows the unread badge (%d red pixels)" % badge)
    suffix = "" if s.dpi == 96 else "-%ddpi" % s.dpi
    save("overlay-channels-compact%s.png" % suffix, os.path.join(s.shots, "%02d-channels-compact.png" % s.shot_count))

    s.hotkey(lambda st: st["probe.ov_w"] == str(scale(EXPANDED[0], s.dpi)) and st["probe.focus"] == "1002",
             "F8 expands")
    log = s.control_text(1001)
    s.check("[公会] 阿丽: 公会战八点开始，别迟到" in log, "a guild line carries its tag")
    s.check("★ [队伍] 阿丽: @%s 快来主城门口集合" % s.nick in log, "a team line naming the player is marked")
    s.check("[私聊] 小明 → %s: 今晚一起组队吗？" % s.nick in log, "a whisper carries its tag and both names")
    s.check(s.control_text(1003) == "[世界]", "Enter sends to the room at first")
    labels = []
    for _ in range(4):
        s.press("Tab", 0.05)
        time.sleep(0.2)
        labels.append(s.control_text(1003))
    s.check(labels == ["[队伍]", "[公会]", "[私聊 小明]", "[世界]"], "Tab cycles the send target (%r)" % labels)

    def submit(text):
        s.type_text(text)
        s.press("Return", 0.05)

    submit("/1 马上到")
    s.wait_for(lambda st: any(m.get("channel") == "team:42" and m.get("text") == "马上到"
                              for m in s.server.received("chat")), 10, "/1 reaches the team channel")
    submit("/r 好的，一起")
    s.wait_for(lambda st: any(m.get("to") == "小明" and m.get("text") == "好的，一起"
                              for m in s.server.received("whisper")), 10, "/r answers the whisper")
    submit("/help")
    st = s.wait_for(lambda st: s.history(st)[-1][2].startswith("指令"), 10, "help line")
    s.check(s.history(st)[-1][2] == HELP, "help lists the channel commands")
    s.cmd("clip 我也来")
    s.xdo("key", "ctrl+v")
    st = s.fresh_status(600)
    img = s.shot("channels-expanded")
    lx, ly, lw, lh = (int(st["probe.c1001_" + k]) for k in "xywh")
    for what, colour in list(TAG_RGB.items()) + [("★", MENTION_RGB)]:
        n = img.count_colour(lx, ly, lx + lw, ly + lh, colour)
        s.check(n > sc(1) * sc(10), "the panel draws [%s] in its colour %s (%d pixels)" % (what, colour, n)
                if what != "★" else "the panel draws the lines naming the player in %s (%d pixels)" % (colour, n))
    save("overlay-channels%s.png" % suffix, os.path.join(s.shots, "%02d-channels-expanded.png" % s.shot_count))

    # Blocks and reports, after the pictures (the pasted line goes to the room first).
    s.press("Return", 0.05)
    answers = [("/blocklist", "屏蔽名单：无"), ("/block 小明", "已屏蔽：小明"), ("/blocklist", "屏蔽名单：小明"),
               ("/report 阿丽 刷屏", "已收到你的举报，我们会尽快处理")]
    for text, answer in answers:
        count = int(s.latest()["history_count"])
        submit(text)
        st = s.wait_for(lambda st: int(st["history_count"]) > count and s.history(st)[-1][2] == answer, 10,
                        "answer to " + text)
        if text == "/block 小明":
            s.wait_for(lambda st: s.server.blocks and list(s.server.blocks.values())[0] == ["小明"], 10,
                       "the block reaches the server")
    s.check(any(m.get("nick") == "阿丽" and m.get("reason") == "刷屏" for m in s.server.received("report")),
            "the report reaches the server")


def case_unsupported(s):
    """Against a server without the features every channel and safety command answers "服务器不支持该功能"."""
    st = s.start_game()
    s.hotkey(lambda st: st["probe.ov_w"] == str(EXPANDED[0]) and st["probe.focus"] == "1002", "F8 expands")
    for text in ["/w 小明 你好", "/r 你好", "/1 集合", "/c 交易 卖剑", "/join 交易", "/leave 交易", "/channels",
                 "/block 小明", "/unblock 小明", "/blocklist", "/report 小明 刷屏"]:
        count = int(s.latest()["history_count"])
        s.type_text(text)
        s.press("Return", 0.05)
        st = s.wait_for(lambda st: int(st["history_count"]) > count, 5, "answer to " + text)
        s.check(s.history(st)[-1] == ("system", "", "服务器不支持该功能"), "%s answers unsupported" % text)
    time.sleep(0.3)
    s.check(not s.server.received("whisper") and not s.server.received("join") and not s.server.received("block")
            and not s.server.received("report") and not any("channel" in m for m in s.server.received("chat")),
            "nothing of them reached the server")


def case_ime(s):
    """The input line's IME is open only while the line has the keyboard focus, in an input context
    of its own; the game window's IME keeps the state the game gave it, open or closed. Wine under
    Xvfb has no IME to compose with: this reads the contexts' open states (ImmGetOpenStatus), it
    cannot show a composition window or Chinese typed through one."""
    st = s.start_game()
    s.check(st["probe.ime_input"] == "0", "the input line's IME is closed on the compact bar (%s)" % st["probe.ime_input"])
    for game_open in ("1", "0"):
        s.cmd("game_ime " + game_open)
        s.wait_for(lambda st: st["probe.ime_game"] == game_open, 5, "the game's IME set to %s" % game_open)
        s.hotkey(lambda st: st["probe.ov_w"] == str(EXPANDED[0]) and st["probe.focus"] == "1002", "F8 expands")
        st = s.wait_for(lambda st: st["probe.ime_input"] == "1", 5, "the input line's IME open with the focus")
        s.check(st["probe.ime_shared"] == "0", "the input line has an input context of its own")
        s.check(st["probe.ime_game"] == game_open, "the game's IME stays %s while the player types" % game_open)
        s.press("Escape", 0.05)
        st = s.wait_for(lambda st: st["probe.front"] == "game" and st["probe.ime_input"] == "0", 5,
                        "Esc: the game has the keys, the input line's IME closed")
        s.check(st["probe.ime_game"] == game_open, "the game's IME is still %s after Esc" % game_open)
        s.hotkey(lambda st: st["probe.ov_w"] == str(COMPACT[0]), "F8 collapses")
        st = s.fresh_status(300)
        s.check(st["probe.ime_input"] == "0" and st["probe.ime_game"] == game_open,
                "collapsed: input line's IME closed, the game's %s (%s, %s)"
                % (game_open, st["probe.ime_input"], st["probe.ime_game"]))


CASES = {
    "compact": case_compact,
    "hotkey": case_hotkey,
    "input": case_input,
    "visibility": case_visibility,
    "stress": case_stress,
    "transcript": case_transcript,
    "typing": case_typing,
    "scrollback": case_scrollback,
    "dpi": case_dpi,
    "readme": case_readme,
    "channels": case_channels,
    "unsupported": case_unsupported,
    "ime": case_ime,
}

# Cases that run at another DPI than 96.
CASE_DPI = {"dpi": 192}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--game", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--text-ref", required=True)
    ap.add_argument("--prefix-src", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--shots", required=True)
    ap.add_argument("--host", default="127.100.100.1", help="the library's built-in server address")
    ap.add_argument("--port", type=int, default=14562)
    ap.add_argument("--dpi", type=int, help="run the case with a prefix at this DPI")
    args = ap.parse_args()
    for tool in ["Xvfb", "xdotool", "import", "convert", "wine", "wineserver"]:
        if not shutil.which(tool):
            print("missing tool: " + tool)
            return 1
    started = time.monotonic()
    session = Session(args, args.case, dpi=args.dpi or CASE_DPI.get(args.case, 96))
    if args.case == "readme":
        session.nick, session.extra_users = README_NICK, README_USERS
    with session as s:
        try:
            CASES[args.case](s)
        except CaseFailed as e:
            s.failures.append(str(e))
            s.log("FAIL " + str(e))
        s.log("%d failure(s), %.1f s, screenshots in %s" % (len(s.failures), time.monotonic() - started, s.shots))
    return 1 if s.failures else 0


if __name__ == "__main__":
    sys.exit(main())
