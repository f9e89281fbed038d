#!/usr/bin/env python3
"""Builds the server's Debian package and installs it as an operator would.

usage:
  deb_test.py --source DIR --linux-build DIR --version VERSION --work DIR

scripts/package --deb --no-build packs the Linux build into WORK; lintian
must report neither an error nor a warning, nor the info tags of a binary
built without hardening flags. The package is then installed
with dpkg -i into a scratch root under WORK (dpkg --root with its maintainer
scripts run outside a chroot, DPKG_ROOT set), against a dpkg database that
holds this machine's packages that its Depends name, so every dependency
must be met by what is installed here. Run by a user other than root, dpkg
runs under fakeroot. The installed root must hold the binary, whose
--version answers, the unit, the conffile, the system user and group, and
the keys and tls folders (mode 0750, group quav-chat-server); dpkg -r keeps
an edited conffile and dpkg -P takes it, the state folder and the empty
folders away.

Exit status 0 when everything passed, 77 when dpkg-deb is not installed
(scripts/setup installs it), 1 otherwise. Prints how long it took.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from doc_blocks import verdict  # noqa: E402

NAME = "quav-chat-server"
CONFFILE = "/etc/quav-chat-server/quav-chat-server.conf"
INSTALLED = ["usr/sbin/quav_chat_server", "lib/systemd/system/quav-chat-server.service", CONFFILE[1:],
             "usr/lib/sysusers.d/quav-chat-server.conf", "usr/share/quav-chat-server/certbot-deploy-hook",
             "usr/share/man/man8/quav_chat_server.8.gz", "usr/share/doc/quav-chat-server/copyright",
             "usr/share/doc/quav-chat-server/changelog.gz", "usr/share/doc/quav-chat-server/server.md.gz",
             "etc/systemd/system/multi-user.target.wants/quav-chat-server.service"]


def run(command, **kwargs):
    print("$ " + " ".join(command), flush=True)
    return subprocess.run(command, text=True, **kwargs)


def output(command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


class ScratchRoot:
    """A root folder with a dpkg database of its own; dpkg acts on it as root
    or, for another user, under fakeroot, whose ownerships last across calls."""

    def __init__(self, work):
        self.path = os.path.join(work, "root")
        self.admin = os.path.join(self.path, "var", "lib", "dpkg")
        self.faked = os.path.join(work, "fakeroot.state")
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.join(self.admin, "info"))
        os.makedirs(os.path.join(self.admin, "updates"))
        self.env = dict(os.environ, HOME=work, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

    def as_root(self, command):
        if os.geteuid() == 0:
            return command
        keep = ["-i", self.faked] if os.path.exists(self.faked) else []
        return ["fakeroot", "-s", self.faked] + keep + ["--"] + command

    def dpkg(self, *args):
        force = [] if os.geteuid() == 0 else ["--force-not-root"]
        return run(self.as_root(["dpkg", "--root=" + self.path, "--force-script-chrootless",
                                 "--log=" + os.path.join(self.path, "dpkg.log")] + force + list(args)),
                   env=self.env).returncode

    def owner_group(self, relative):
        """The numeric group of a path as dpkg left it."""
        return int(output(self.as_root(["stat", "-c", "%g", os.path.join(self.path, relative)])))

    def seed_database(self, depends):
        """The stanzas of this machine's installed packages that meet depends,
        the package's Depends field; the names of those it found."""
        stanzas, found = [], []
        for group in depends.split(","):
            for alternative in group.split("|"):
                package = alternative.split("(")[0].strip()
                status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
                if status.stdout == "install ok installed":
                    stanzas.append(output(["dpkg-query", "-s", package]).strip() + "\n")
                    open(os.path.join(self.admin, "info", package + ".list"), "w").close()
                    found.append(package)
                    break
        with open(os.path.join(self.admin, "status"), "w") as f:
            f.write("\n".join(stanzas))
        return found


def user_entry(root, database, name):
    """The fields of name's line in the scratch root's passwd or group file."""
    path = os.path.join(root, "etc", database)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


def check_installed(root, version):
    failures = ["not installed: /" + f for f in INSTALLED if not os.path.lexists(os.path.join(root.path, f))]
    if failures:
        return failures
    answer = run([os.path.join(root.path, "usr/sbin/quav_chat_server"), "--version"], capture_output=True)
    if answer.stdout.strip() != "quav_chat_server " + version:
        failures.append("the installed quav_chat_server --version printed %r" % answer.stdout)
    conffiles = output(["dpkg-query", "--admindir=" + root.admin, "-W", "-f=${Conffiles}", NAME])
    if CONFFILE not in conffiles:
        failures.append("%s is no conffile (%r)" % (CONFFILE, conffiles))
    user, group = user_entry(root.path, "passwd", NAME), user_entry(root.path, "group", NAME)
    if not user or not group or user[3] != group[2] or user[6] != "/usr/sbin/nologin":
        failures.append("no system user and group %s: %s, %s" % (NAME, user, group))
        return failures
    for folder in ["etc/quav-chat-server/keys", "etc/quav-chat-server/tls"]:
        mode = stat.S_IMODE(os.stat(os.path.join(root.path, folder)).st_mode)
        if mode != 0o750 or root.owner_group(folder) != int(group[2]):
            failures.append("/%s has mode %o, group %d" % (folder, mode, root.owner_group(folder)))
    return failures


def check_removal(root):
    failures = []
    # The operator's edit of the configuration survives a removal.
    with open(os.path.join(root.path, CONFFILE[1:]), "a") as f:
        f.write("history = 20\n")
    if root.dpkg("-r", NAME) != 0:
        return ["dpkg -r failed"]
    if os.path.exists(os.path.join(root.path, "usr/sbin/quav_chat_server")):
        failures.append("dpkg -r left the binary")
    if not os.path.exists(os.path.join(root.path, CONFFILE[1:])):
        failures.append("dpkg -r took the conffile")
    os.makedirs(os.path.join(root.path, "var/lib/quav-chat-server"), exist_ok=True)
    if root.dpkg("-P", NAME) != 0:
        return failures + ["dpkg -P failed"]
    for gone in [CONFFILE[1:], "etc/quav-chat-server", "var/lib/quav-chat-server",
                 "etc/systemd/system/multi-user.target.wants/quav-chat-server.service"]:
        if os.path.lexists(os.path.join(root.path, gone)):
            failures.append("dpkg -P left /" + gone)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--linux-build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not shutil.which("dpkg-deb"):
        print("skipped: dpkg-deb is not installed (scripts/setup installs it)")
        return 77
    started = time.monotonic()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    failures = []
    if run([os.path.join(args.source, "scripts", "package"), "--deb", "--no-build",
            "--linux-dir", args.linux_build, "--out", args.work]).returncode != 0:
        failures.append("scripts/package --deb failed")
    else:
        arch = output(["dpkg", "--print-architecture"]).strip()
        deb = os.path.join(args.work, "%s_%s_%s.deb" % (NAME, args.version, arch))
        linted = run(["lintian", "--fail-on", "error,warning", "--display-info", deb], capture_output=True)
        print(linted.stdout + linted.stderr, end="")
        if linted.returncode != 0:
            failures.append("lintian reports errors or warnings")
        # The binary is built with Debian's hardening flags: not even an info tag.
        if "hardening-" in linted.stdout:
            failures.append("lintian finds the binary not hardened")
        root = ScratchRoot(args.work)
        depends = output(["dpkg-deb", "-f", deb, "Depends"]).strip()
        found = root.seed_database(depends)
        print("Depends: %s\nmet here by: %s" % (depends, ", ".join(found)))
        if len(found) != len(depends.split(",")):
            failures.append("this machine does not meet the Depends")
        if root.dpkg("-i", deb) != 0:
            failures.append("dpkg -i failed")
        else:
            failures += check_installed(root, args.version)
            failures += check_removal(root)
    return verdict("deb package test", failures, started)


if __name__ == "__main__":
    sys.exit(main())
