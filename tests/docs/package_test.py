#!/usr/bin/env python3
"""Unpacks a release archive into a fresh folder and uses it as a user would.

usage:
  package_test.py win64 --archive ZIP --server SERVER --endpoint HOST:PORT --work DIR
  package_test.py linux --archive TAR_GZ --endpoint HOST:PORT --version VERSION --work DIR

win64: the zip's files are all there, its programs and DLLs import nothing but
Windows DLLs and each other, and the DLL exports its entries: the Lua module's,
the file exchange's two and the C API's that the zip's include/quav_chat.h
declares. In a fresh
Wine prefix under DIR, the zip's lua.exe runs the README's Lua quick start (the
block named quickstart) with the zip's DLL against SERVER (a native reference
server), and must print "connected" and the echo of its chat line; the zip's
ipc_host.exe then sends a line through the file exchange and must see it come
back. The prefix's wineserver is ended and the prefix removed at the end.

Both: the library holds no trace of the endpoint override, and everything
runs with QUAV_CHAT_SERVER pointing at a dead port, which a release build
ignores.

linux: the tarball's files are all there; the shared object exports the same
entries as the DLL; every example of its README and docs
runs with its own quav_chat_server, quav_chat_net.so and ipc_host, its
server's --help and --version match its docs and changelog, and the
one-machine cluster recipe of its docs/cluster.md runs with its server.

Exit status 0 when everything passed, 77 when the archive does not exist (the
archives are made by scripts/package, which the test suite does not run), 1
otherwise. Prints how long it took.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from doc_blocks import Server, verdict  # noqa: E402

WIN64_FILES = ["quav_chat_net.dll", "ipc_host.exe", "lua.exe", "lua54.dll", "README.md", "CHANGELOG.md", "BUILD-INFO.txt",
               "LICENSE", "LICENSE-lua.txt", "LICENSE-gcc-runtime.txt", "LICENSE-winpthreads.txt", "examples/chat.lua",
               "examples/ipc_host/ipc_host.c", "include/quav_chat.h"]
LINUX_FILES = ["quav_chat_net.so", "quav_chat_server", "ipc_host", "README.md", "CHANGELOG.md", "BUILD-INFO.txt", "LICENSE",
               "examples/chat.lua", "examples/ipc_host/ipc_host.c", "deploy/quav-chat-server.service",
               "deploy/quav-chat-server.conf", "deploy/quav-chat-server.sysusers", "deploy/certbot-deploy-hook",
               "LICENSE-gcc-runtime.txt", "LICENSE-winpthreads.txt",
               "include/quav_chat.h"]
DOC_PAGES = ["lua-api.md", "file-exchange.md", "protocol.md", "overlay.md", "server.md", "cluster.md", "auth.md",
             "wine.md"]


def source_tree_mentions(folder):
    """The READMEs of the unpacked folder speak of it, not of the source tree's scripts and builds."""
    failures = []
    for name in ["README.md", "examples/game_host/README.md"]:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        for word in ["scripts/", "build/", "<!-- in the ", "<!-- source tree"]:
            if word in text:
                failures.append("%s speaks of %r" % (name, word))
    with open(os.path.join(folder, "LICENSE-gcc-runtime.txt"), encoding="utf-8") as f:
        if "GCC RUNTIME LIBRARY EXCEPTION" not in f.read():
            failures.append("LICENSE-gcc-runtime.txt lacks the GCC Runtime Library Exception")
    with open(os.path.join(folder, "LICENSE-winpthreads.txt"), encoding="utf-8") as f:
        if "winpthreads" not in f.read():
            failures.append("LICENSE-winpthreads.txt lacks the winpthreads terms")
    return failures


def unpack(archive, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            z.extractall(work)
    else:
        with tarfile.open(archive) as t:
            t.extractall(work, filter="tar")
    tops = os.listdir(work)
    if len(tops) != 1:
        raise SystemExit("FAIL the archive holds %s, not one folder" % tops)
    return os.path.join(work, tops[0])


def missing_files(folder, files):
    wanted = files + ["docs/" + p for p in DOC_PAGES]
    return [f for f in wanted if not os.path.isfile(os.path.join(folder, f))]


# The development override of the endpoint, pointed at a port where nothing
# listens while the archive's programs run: a release build ignores it, so
# they still reach the server on the built-in endpoint.
OVERRIDE_ENV = {"QUAV_CHAT_SERVER": "127.0.0.1:9"}


def override_left_out(library):
    """Release libraries hold no trace of the override's variable."""
    with open(library, "rb") as f:
        if b"QUAV_CHAT_SERVER" in f.read():
            return ["%s contains the endpoint override" % os.path.basename(library)]
    return []


def run(command, **kwargs):
    print("$ " + " ".join(command), flush=True)
    return subprocess.run(command, **kwargs).returncode


SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "imm32.dll", "ws2_32.dll", "msvcrt.dll", "shell32.dll"}
# What a TLS build (BUILD-INFO.txt says "connection: TLS") also imports: Schannel.
TLS_DLLS = {"secur32.dll", "crypt32.dll"}


def library_exports(folder):
    """What the library must export, sorted: the Lua module entry, the file
    exchange's pair, and the C API functions the folder's header declares."""
    with open(os.path.join(folder, "include", "quav_chat.h"), encoding="utf-8") as f:
        capi = re.findall(r"^QUAV_CHAT_API [^;(]*?\b(quav_chat_\w+)\(", f.read(), re.M)
    return sorted(["luaopen_quav_chat_net", "quav_ipc_start", "quav_ipc_stop"] + capi)


def so_exports(path):
    """The names a shared object defines in its dynamic symbol table, sorted."""
    dump = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                          check=True).stdout.decode("utf-8", "replace")
    return sorted(line.split()[-1] for line in dump.splitlines() if line.strip())


def pe_tables(path):
    """The DLL names a PE file imports from and the names it exports."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                          check=True).stdout.decode("utf-8", "replace")
    imports = re.findall(r"^\tDLL Name: (\S+)", dump, re.M)
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    exports = re.findall(r"^\t\[\s*\d+\] (\S+)", table[1].split("\n\n", 1)[0], re.M) if len(table) > 1 else []
    return imports, exports


def check_pe_files(folder):
    """Every program and DLL of the zip loads from the zip and Windows alone."""
    if not shutil.which("x86_64-w64-mingw32-objdump"):
        print("note: no x86_64-w64-mingw32-objdump, imports not checked")
        return []
    failures = []
    shipped = {f.lower() for f in os.listdir(folder)}
    with open(os.path.join(folder, "BUILD-INFO.txt"), encoding="utf-8") as f:
        system = SYSTEM_DLLS | (TLS_DLLS if "\nconnection: TLS" in f.read() else set())
    for name in sorted(os.listdir(folder)):
        if not name.lower().endswith((".exe", ".dll")):
            continue
        imports, exports = pe_tables(os.path.join(folder, name))
        foreign = [d for d in imports if d.lower() not in system | shipped]
        if foreign:
            failures.append("%s needs %s, which is neither a Windows DLL nor in the zip" % (name, ", ".join(foreign)))
        if name == "quav_chat_net.dll" and sorted(exports) != library_exports(folder):
            failures.append("quav_chat_net.dll exports %s, not %s" % (exports, library_exports(folder)))
    return failures


def test_win64(args, folder):
    failures = check_pe_files(folder) + override_left_out(os.path.join(folder, "quav_chat_net.dll"))
    prefix = os.path.join(args.work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", **OVERRIDE_ENV)
    env.pop("DISPLAY", None)  # console programs only; the overlay finds no display and stays away
    lua = os.path.join(folder, "lua.exe")
    try:
        # The first program in a new prefix creates it (10 to 20 s).
        if run([sys.executable, os.path.join(HERE, "doc_blocks.py"), "run", "--server", args.server,
                "--endpoint", args.endpoint, "--work", os.path.join(args.work, "quickstart"),
                "--lua", "wine " + lua, "--name", "quickstart", os.path.join(folder, "README.md")],
               env=env) != 0:
            failures.append("the README's quick start with the zip's lua.exe and DLL")

        server = Server(args.server, args.endpoint, os.path.join(args.work, "server.log"))
        temp = os.path.join(args.work, "temp")
        os.makedirs(temp, exist_ok=True)
        server.start()
        try:
            text = "hello from the zip"
            proc = subprocess.run(["wine", os.path.join(folder, "ipc_host.exe"), "--temp", "Z:" + temp.replace("/", "\\"),
                                   "--nick", "zip", "--wait-ms", "20000", "--until", 'text="%s"' % text],
                                  input=("CHAT\t%s\n" % text).encode(), env=env, capture_output=True, timeout=90)
        finally:
            server.stop()
        out = proc.stdout.decode("utf-8", "replace")
        print(out, end="")
        if proc.returncode != 0 or 'nick="zip",state="",text="%s"' % text not in out:
            failures.append("ipc_host.exe did not see its chat line come back (exit %d)" % proc.returncode)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    return failures


def test_linux(args, folder):
    library = os.path.join(folder, "quav_chat_net.so")
    failures = override_left_out(library)
    if so_exports(library) != library_exports(folder):
        failures.append("quav_chat_net.so exports %s, not %s" % (so_exports(library), library_exports(folder)))
    docs = [os.path.join(folder, "README.md")] + [os.path.join(folder, "docs", p) for p in DOC_PAGES]
    server = os.path.join(folder, "quav_chat_server")
    if run([sys.executable, os.path.join(HERE, "doc_blocks.py"), "run", "--server", server,
            "--endpoint", args.endpoint, "--work", os.path.join(args.work, "examples"),
            "--cpath", os.path.join(folder, "?.so"), "--bin", folder] + docs,
           env=dict(os.environ, **OVERRIDE_ENV)) != 0:
        failures.append("the examples of the tarball's docs with its own binaries")
    if run([sys.executable, os.path.join(HERE, "doc_blocks.py"), "help", "--server", server,
            "--endpoint", args.endpoint, "--version", args.version,
            "--doc", os.path.join(folder, "docs", "server.md"),
            "--changelog", os.path.join(folder, "CHANGELOG.md")]) != 0:
        failures.append("the tarball's server against its docs and changelog")
    if run([sys.executable, os.path.join(HERE, "cluster_recipe.py"), "--doc", os.path.join(folder, "docs", "cluster.md"),
            "--bin", folder, "--endpoint", args.endpoint, "--work", os.path.join(args.work, "cluster_recipe")]) != 0:
        failures.append("the cluster recipe of the tarball's docs with its server")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["win64", "linux"])
    parser.add_argument("--archive", required=True)
    parser.add_argument("--server")
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--version")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.isfile(args.archive):
        print("skipped: %s does not exist (scripts/package makes it)" % args.archive)
        return 77
    started = time.monotonic()
    print("archive %s, %d bytes, made %s" % (args.archive, os.path.getsize(args.archive),
                                            time.ctime(os.path.getmtime(args.archive))))
    folder = unpack(args.archive, os.path.join(args.work, "unpacked"))
    failures = ["missing from the archive: " + f
                for f in missing_files(folder, WIN64_FILES if args.kind == "win64" else LINUX_FILES)]
    if not failures:
        failures += source_tree_mentions(folder)
        failures += test_win64(args, folder) if args.kind == "win64" else test_linux(args, folder)
    return verdict("%s package test" % args.kind, failures, started)


if __name__ == "__main__":
    sys.exit(main())
