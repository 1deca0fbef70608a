"""Nights of the whole chain, as a host meets them: the simulated vendor
server (tools/vendor_server.py), veltoumc filling the installation's
mirror, veltoupd installing from it, both run by the installation's own
update script, on an installation made by the sample package's own
install. Each row is one bad night (or a good one) followed by a normal
night. After each night the installation's files are whole, velto.ver's
build and mod_build never drop, and the exit status, the syslog line and
the first line of the mail (the script's standard error) say what
happened; the normal night after it makes the host current."""
import datetime
import os
import re
import shutil
import socket
import sys
import threading
import time

from host import DEMO_KEY, PACKAGE, Host, install_root, package_signed
from signing import make_key
from vendor import VendorServer
from vtest import BIN, SOURCE, TempDirTest, mknup, read, run

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

USER, PASSWORD = "admin", "pa ss"

# velto.ver's (version, build, mod_build, app_build) as the host reaches it.
INSTALLED = ("5.31", "531", "530", "2005")     # the package's own database
ENVIRONMENT = ("5.31", "531", "530", "2010")   # only the new environment came
BASE = ("5.40", "540", "540", "2010")          # the new base module, no update
CURRENT = ("5.41", "541", "540", "2010")       # the vendor's release
NEWER = ("5.42", "542", "540", "2010")         # the release published mid-night

NEWER_INC = dict(mksample.VENDOR_INC, version="5.42", build=542, date=mksample.days_ago(1))

BASE_PATH = "/upd_info/mod_base.nup"
CUT = 1 << 20  # bytes of the base module sent before the mirror is killed
OUTAGE = 5     # seconds the killed mirror stays away

DATA_MARKER = b"[update_data]\r\n\x1a\x00"


def payload(nup):
    """The payload of the package file nup, per its header's filesize."""
    data = read(nup)
    head, _, rest = data.partition(DATA_MARKER)
    size = int(re.search(rb"\nfilesize=(\d+)", head).group(1))
    return rest[:size]


def mail_first_line(err):
    return err.decode(errors="replace").split("\n", 1)[0].rstrip("\r")


def key_values(path):
    """The key=value lines of a file as a dict."""
    return dict(line.split("=", 1) for line in read(path).decode().splitlines() if "=" in line)


class Nights(TempDirTest):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(PACKAGE):
            self.skipTest("the sample package is not built (build/velto-package)")
        self.signed = package_signed()
        self.key = DEMO_KEY if self.signed else None
        self.hosts = install_root(self.tmp)
        if self.hosts != self.tmp:
            self.addCleanup(shutil.rmtree, self.hosts, True)
        self.servers = []
        self.sent_log = self.path("sent.log")
        # Every payload a host may hold, by package type and build.
        self.payloads = {}
        self.learn(os.path.join(PACKAGE, "mirror"))

    def learn(self, directory):
        for name in os.listdir(directory):
            if name.endswith(".nup"):
                head = read(os.path.join(directory, name)).partition(DATA_MARKER)[0]
                kind = re.search(rb"\ntype=(\w+)", head).group(1).decode()
                build = re.search(rb"\n(?:app_)?build=(\d+)", head).group(1).decode()
                self.payloads[(kind, build)] = payload(os.path.join(directory, name))

    # ---- The vendor's trees ------------------------------------------------

    def info(self, tree):
        return os.path.join(tree, "upd_info")

    def index(self, tree, inc=mksample.VENDOR_INC, base=mksample.VENDOR_BASE):
        packages = [("base", base, "mod_base.nup"),
                    ("inc", inc, "mod_inc.nup"), ("env", mksample.VENDOR_ENV, "linux_en.nup")]
        mksample.write_index(self.info(tree), packages, "%CurrentPath%")
        if self.key:
            mksample.sign_index(mksample.demo_key(self.key), self.info(tree))

    def index_date(self, directory, build):
        """The date directory's admin.ver gives for database build."""
        for section in read(os.path.join(directory, "admin.ver")).decode().split("\n\n"):
            fields = dict(line.split("=", 1) for line in section.splitlines() if "=" in line)
            if fields.get("build") == build:
                return fields["date"]
        self.fail("no build %s in %s" % (build, directory))

    def replace(self, tree, name, data, header):
        path = os.path.join(self.info(tree), name)
        mknup(path, data, **header)
        if self.key:
            mksample.sign(mksample.demo_key(self.key), path)

    def vendor(self, name, big_base=False, days_old=None):
        """The vendor's release 5.40, 5.41 and environment 2.010, signed
        when the package is; with big_base a base module of 4 MiB; with
        days_old the update published that many days ago."""
        tree = self.path(name)
        mksample.build_vendor(tree, BIN, self.key)
        if not os.path.exists(os.path.join(self.info(tree), "linux_en.nup")):
            self.skipTest("the vendor tree has no environment package (no mkrar)")
        base, inc = mksample.VENDOR_BASE, mksample.VENDOR_INC
        if days_old is not None:
            base = dict(base, date=mksample.days_ago(days_old + 2))
            inc = dict(inc, date=mksample.days_ago(days_old))
            self.replace(tree, "mod_inc.nup", mksample.database(inc), inc)
        if big_base or days_old is not None:
            data = mksample.database(base) + (b"\0" * (4 << 20) if big_base else b"")
            self.replace(tree, "mod_base.nup", data, base)
            self.index(tree, inc, base)
        self.learn(self.info(tree))
        return tree

    def newer(self, tree):
        """A copy of tree with the update 5.42 in place of 5.41."""
        newer = tree + "-newer"
        shutil.copytree(tree, newer)
        self.replace(newer, "mod_inc.nup", mksample.database(NEWER_INC), NEWER_INC)
        self.index(newer, NEWER_INC)
        self.learn(self.info(newer))
        return newer

    def serve(self, tree, *switches, port=None):
        if port:
            switches += ("--port", str(port))
        server = VendorServer(tree, USER, PASSWORD, switches=("--sent-log", self.sent_log)
                              + switches).start()
        self.addCleanup(server.stop)
        self.servers.append(server)
        return server

    def stop_servers(self):
        while self.servers:
            self.servers.pop().stop()

    def sent(self, path):
        """The body bytes every server sent for path since the last call."""
        if not os.path.exists(self.sent_log):
            return 0
        lines = read(self.sent_log).decode().splitlines()
        os.unlink(self.sent_log)
        return sum(int(line.split()[2]) for line in lines if line.split()[0] == path)

    # ---- The host ----------------------------------------------------------

    def new_host(self, name, mirror_size=None):
        """A host installed from the sample package; with mirror_size its
        mirror is a tmpfs of that size (root only)."""
        work = os.path.join(self.hosts, name)
        os.makedirs(work)
        host = Host(os.path.join(work, "velto"), work)
        if mirror_size:
            os.makedirs(host.mirror)
            rc, _, err = run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % mirror_size,
                              "tmpfs", host.mirror])
            if rc != 0:
                self.skipTest("cannot mount a tmpfs for the mirror: "
                              + err.decode(errors="replace").strip())
            self.addCleanup(run, ["umount", host.mirror])
        rc, out = host.install()
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.state(host), INSTALLED)
        return host

    def state(self, host):
        ver = host.control()
        return ver["version"], ver["build"], ver["mod_build"], ver["app_build"]

    def check_whole(self, host, what):
        """The database files are the payloads velto.ver names, whole; the
        environment is the one it names; no work file is left."""
        version, build, mod_build, app_build = self.state(host)
        self.assertEqual(read(host.path("velto.000")),
                         self.payloads[("base_module", mod_build)], what)
        inc = read(host.path("veltoupd.000"))
        if build != mod_build:
            self.assertEqual(inc, self.payloads[("incremental_update", build)], what)
        else:
            self.assertIn(inc, [v for (kind, _), v in self.payloads.items()
                                if kind == "incremental_update"], what)
        if app_build == "2010":
            self.assertEqual(read(host.path("RELEASE")), mksample.RELEASE.encode(), what)
            self.assertEqual(read(host.path("velto")), mksample.NEW_VELTO.encode(), what)
        else:
            self.assertEqual(read(host.path("velto")), read(os.path.join(PACKAGE, "velto")),
                             what)
        for work in ("velto._00", "veltoupd._00", "veltoupd.$$$"):
            self.assertFalse(os.path.exists(host.path(work)), "%s: %s left" % (what, work))

    def night(self, host, server, what, before, max_age=0):
        """Run one night against server (its host text), the database's age
        limit max_age (0: none). Returns (status, standard error, syslog
        line, status file) after checking that the installation is whole and
        did not go back, and that the status file says what the syslog line
        says."""
        host.use_server(server, USER, PASSWORD)
        started = time.monotonic()
        rc, out, err, logged = host.night("-m", str(max_age))
        self.night_seconds = time.monotonic() - started
        self.stop_servers()
        self.check_whole(host, what)
        after = self.state(host)
        self.assertGreaterEqual(int(after[1]), int(before[1]), "%s: build dropped" % what)
        self.assertGreaterEqual(int(after[2]), int(before[2]), "%s: mod_build dropped" % what)
        status = key_values(host.path("velto.status"))
        self.assertEqual((status["status"], status["installed_version"], status["installed_build"]),
                         (str(rc), after[0], after[1]), what)
        self.assertEqual("-t velto-update -p user.%s -- %s\n" % (
            "notice" if rc in (0, 1) else "warning" if rc == 4 else "err", status["summary"]),
            logged, what)
        return rc, err, logged, status

    # ---- What each night meets ---------------------------------------------
    # Each returns (the host, the server's host text for the night, and a
    # function that readies the normal night after it and returns its
    # server's host text and the state it brings).

    def with_switches(self, *switches, big_base=False):
        def night(name):
            tree = self.vendor(name + "-vendor", big_base)
            host = self.new_host(name)
            return (host, self.serve(tree, *switches).host,
                    lambda: (self.serve(tree).host, CURRENT))
        return night

    def mirror_disk_full(self, name):
        tree = self.vendor(name + "-vendor", big_base=True)
        host = self.new_host(name, mirror_size="1m")

        def next_night():
            rc, _, err = run(["mount", "-o", "remount,size=64m", host.mirror])
            self.assertEqual(rc, 0, err)
            return self.serve(tree).host, CURRENT
        return host, self.serve(tree).host, next_night

    def published_mid_night(self, name):
        tree = self.vendor(name + "-vendor")
        newer = self.newer(tree)
        host = self.new_host(name)
        server = self.serve(tree, "--publish", "/upd_info/mod_inc.nup=" + newer)
        return host, server.host, lambda: (self.serve(newer).host, NEWER)

    def foreign_key(self, name):
        tree = self.vendor(name + "-vendor")
        _, secret = make_key(self.path(name + "-keys"), "foreign")
        mksample.sign(secret, os.path.join(self.info(tree), "mod_inc.nup"))
        host = self.new_host(name)
        served = self.serve(tree).host
        return host, served, lambda: (self.serve(self.vendor(name + "-vendor")).host, CURRENT)

    def server_down(self, name, inconsistent=False):
        tree = self.vendor(name + "-vendor")
        host = self.new_host(name)
        if inconsistent:
            # What an earlier mirror program left: the new update beside the
            # old base module.
            for f in ("mod_inc.nup", "mod_inc.nup.minisig"):
                if os.path.exists(os.path.join(self.info(tree), f)):
                    shutil.copy(os.path.join(self.info(tree), f), host.mirror)
        # A port bound and never listened on: connections are refused.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        return (host, "127.0.0.1:%d" % closed.getsockname()[1],
                lambda: (self.serve(tree).host, CURRENT))

    def killed_mid_base(self, *comes_back, touch=False):
        """The mirror killed once it has sent CUT bytes of the 4 MiB base
        module, back OUTAGE seconds later on its port with the switches
        comes_back (touch: the base module written anew there, a new ETag)."""
        def night(name):
            tree = self.vendor(name + "-vendor", big_base=True)
            host = self.new_host(name)
            server = self.serve(tree, "--die-after", "%s=%d" % (BASE_PATH, CUT))

            def come_back():
                server.proc.wait()
                if touch:
                    base = os.path.join(self.info(tree), "mod_base.nup")
                    later = os.path.getmtime(base) + 60
                    os.utime(base, (later, later))
                back = self.serve(tree, "--start-at", str(time.time() + OUTAGE),
                                  *comes_back, port=server.port)
                self.back.append(back)
            self.back = []
            threading.Thread(target=come_back, daemon=True).start()
            return host, server.host, lambda: (self.serve(tree).host, CURRENT)
        return night

    def stale_offer(self, name):
        """A mirror frozen a month ago: it still offers the release 5.41,
        published 30 days before."""
        tree = self.vendor(name + "-vendor", days_old=30)
        host = self.new_host(name)
        return host, self.serve(tree).host, lambda: (self.serve(self.vendor(
            name + "-fresh")).host, CURRENT)

    def test_nights(self):
        fetch_failed = "-t velto-update -p user.err -- "
        refused = ("warning: package 'incremental_update' (mod_inc.nup) refused: it rests on base "
                   "module build 540, which the mirror does not hold, the mirror keeps its copy")
        cut = "error downloading: connection closed after [0-9]+ of [0-9]+ bytes"
        installed_date = self.index_date(os.path.join(PACKAGE, "mirror"), "531")
        installed_age = (datetime.date.today() - datetime.date.fromisoformat(
            installed_date)).days
        fresh = {"updated 5.31 -> 5.41": CURRENT}
        rows = [
            # name, what the night meets, status, velto.ver after it, syslog
            # line (a pattern; {server} the server's host text), first line
            # of the mail (a pattern), whether it needs the package's
            # signatures, the age limit of the database
            ("normal", self.with_switches(), 0, CURRENT,
             "-t velto-update -p user.notice -- updated 5.31 -> 5.41", None, False, 7),
            ("base module missing (404)",
             self.with_switches("--status", "/upd_info/mod_base.nup=404"), 120, ENVIRONMENT,
             fetch_failed + "behind: mirror offers 5.41, installed 5.31: veltoumc: cannot "
             "download 'base_module': object not found",
             r"error: cannot download 'base_module': object not found", False, 0),
            ("mirror disk full during the base module", self.mirror_disk_full, 120, ENVIRONMENT,
             fetch_failed + "behind: mirror offers 5.41, installed 5.31: veltoumc: cannot "
             "download 'base_module': error downloading: cannot write '[^']*/mirror/"
             r"\.mod_base\.nup\.partial': No space left on device",
             r"error: cannot download 'base_module': error downloading: cannot write "
             r"'[^']*/mirror/\.mod_base\.nup\.partial': No space left on device", False, 0),
            ("connection cut in the base module, every time",
             self.with_switches("--truncate", BASE_PATH), 120, ENVIRONMENT,
             fetch_failed + "behind: mirror offers 5.41, installed 5.31: veltoumc: cannot "
             "download 'base_module': " + cut,
             r"warning: cannot download 'base_module': %s; trying again in [12] s" % cut, False,
             0),
            ("connection cut in the incremental update, every time",
             self.with_switches("--truncate", "/upd_info/mod_inc.nup"), 120, BASE,
             fetch_failed + r"behind: mirror offers 5.41, installed 5.40 \(was 5.31\): veltoumc: "
             "cannot download 'incremental_update': " + cut,
             r"warning: cannot download 'incremental_update': %s; trying again in [12] s" % cut,
             False, 0),
            ("mirror killed mid-package for %d s" % OUTAGE, self.killed_mid_base(), 0, CURRENT,
             "-t velto-update -p user.notice -- updated 5.31 -> 5.41", None, False, 7),
            ("mirror killed mid-package, back answering 200 to a range",
             self.killed_mid_base("--no-range", BASE_PATH), 0, CURRENT,
             "-t velto-update -p user.notice -- updated 5.31 -> 5.41", None, False, 7),
            ("mirror killed mid-package, back with the package written anew",
             self.killed_mid_base(touch=True), 0, CURRENT,
             "-t velto-update -p user.notice -- updated 5.31 -> 5.41", None, False, 7),
            ("new release between a package and its signature", self.published_mid_night, 0,
             NEWER, "-t velto-update -p user.notice -- updated 5.31 -> 5.42", None, True, 7),
            ("update signed with a foreign key", self.foreign_key, 120, BASE,
             fetch_failed + r"behind: mirror offers 5.41, installed 5.40 \(was 5.31\): veltoumc: "
             "package 'incremental_update' \\(mod_inc.nup\\) refused: signed by a key not in "
             r"the public-key file \(key id [0-9A-F]+, expected [0-9A-F]+\), the mirror keeps its "
             "copy",
             re.escape("warning: package 'incremental_update' (mod_inc.nup) refused: signed by "
                       "a key not in the public-key file (key id ")
             + "[0-9A-F]+, expected [0-9A-F]+" + re.escape("), the mirror keeps its copy"), True,
             0),
            ("server down", self.server_down, 120, INSTALLED,
             fetch_failed + "nothing new: installed 5.31; no offer read from the mirror: veltoumc: "
             r"cannot connect to host '{server}': Connection refused",
             r"warning: cannot fetch the index: cannot connect to host\b.*", False, 0),
            ("server down, the database older than the limit", self.server_down, 122, INSTALLED,
             fetch_failed + "stale: virus database 5.31 of %s is %d days old \\(more than 7\\); "
             "nothing new: installed 5.31; no offer read from the mirror: veltoumc: cannot "
             r"connect to host '{server}': Connection refused" % (installed_date, installed_age),
             r"warning: cannot fetch the index: cannot connect to host\b.*", False, 7),
            ("server down, mirror left without the update's base module",
             lambda name: self.server_down(name, inconsistent=True), 105, INSTALLED,
             fetch_failed + r"failed: veltoupd returned 105 \(mirror: incremental update 5.41 "
             r"needs base module build 540, the mirror holds 530\), installed 5.31; veltoumc: "
             r"cannot connect to host '{server}': Connection refused",
             r"warning: cannot fetch the index: cannot connect to host\b.*", False, 0),
            ("a mirror that offers a month-old release", self.stale_offer, 122, CURRENT,
             fetch_failed + r"stale: virus database 5.41 of [0-9-]+ is 30 days old \(more than "
             r"7\); updated 5.31 -> 5.41",
             r"warning: the newest virus database the server offers, 5.41 of [0-9-]+, is 30 days "
             r"old \(more than 7\)", False, 7),
        ]
        for number, (name, meets, status, state, syslog, mail, needs_signatures, max_age) in \
                enumerate(rows):
            with self.subTest(name):
                if needs_signatures and not self.signed:
                    self.skipTest("the sample package is not signed (no minisign at build time)")
                what = name
                host, server, next_night = meets("night%d" % number)
                rc, err, logged, _ = self.night(host, server, what, INSTALLED, max_age)
                self.assertEqual(rc, status, "%s: %s" % (what, err))
                self.assertEqual(self.state(host), state, what)
                self.assertRegex(logged, "^%s\n$" % syslog.replace("{server}", re.escape(server)),
                                 what)
                if mail is None:
                    self.assertEqual(err, b"", what)
                else:
                    self.assertRegex(mail_first_line(err), "^%s$" % mail, what)
                    self.assertNotIn(b"\b", err, "%s: a progress meter in the mail" % what)
                    self.assertTrue(err.endswith(("update: " + logged.split(" -- ", 1)[1])
                                                 .encode()), what)
                if state == ENVIRONMENT and "base" in name:
                    # The update resting on the missing base module stayed
                    # out: the mirror keeps the package's pair.
                    self.assertIn(refused.encode(), err, what)
                    for f in ("mod_base.nup", "mod_inc.nup"):
                        self.assertEqual(read(os.path.join(host.mirror, f)),
                                         read(os.path.join(PACKAGE, "mirror", f)), what)
                if status == 105:
                    self.assertIn(b"mirror: incremental update 5.41 needs base module build 540,"
                                  b" the mirror holds 530\n", err, what)
                if "killed" in name:
                    # The run came through within its deadline, and a resumed
                    # package cost no more than 1.05 times its size.
                    self.assertLess(self.night_seconds, 120, what)
                    sent = self.sent(BASE_PATH)
                    size = os.path.getsize(os.path.join(host.mirror, "mod_base.nup"))
                    if name.startswith("mirror killed mid-package for"):
                        self.assertLessEqual(sent, 1.05 * size, what)
                    else:
                        self.assertEqual(sent, CUT + size, what)
                self.sent(BASE_PATH)

                # The next normal night makes the host current.
                before = self.state(host)
                server, current = next_night()
                rc, err, logged, _ = self.night(host, server, what + ", next night", before)
                done = ("nothing new: installed %s, mirror offers %s" % (current[0], current[0])
                        if before == current else "updated %s -> %s" % (before[0], current[0]))
                self.assertEqual((rc, err), (1 if before == current else 0, b""), what)
                self.assertEqual(self.state(host), current, what)
                self.assertEqual(logged, "-t velto-update -p user.notice -- %s\n" % done, what)
