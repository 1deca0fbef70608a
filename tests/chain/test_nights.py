"""Nights of the whole chain, as a host meets them: the simulated vendor
server (tools/vendor_server.py), veltoumc filling the installation's
mirror, veltoupd installing from it, both run by the installation's own
update script, on an installation made by the sample package's own
install. Each row is one bad night (or a good one) followed by a normal
night. After each night the installation's files are whole, velto.ver's
build and mod_build never drop, and the exit status, the syslog line and
the first line of the mail (the script's standard error) say what
happened; the normal night after it makes the host current."""
import os
import re
import shutil
import socket
import sys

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

NEWER_INC = dict(mksample.VENDOR_INC, version="5.42", build=542, date="2026-12-18")

DATA_MARKER = b"[update_data]\r\n\x1a\x00"


def payload(nup):
    """The payload of the package file nup, per its header's filesize."""
    data = read(nup)
    head, _, rest = data.partition(DATA_MARKER)
    size = int(re.search(rb"\nfilesize=(\d+)", head).group(1))
    return rest[:size]


def mail_first_line(err):
    return err.decode(errors="replace").split("\n", 1)[0].rstrip("\r")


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

    def index(self, tree, inc=mksample.VENDOR_INC):
        packages = [("base", mksample.VENDOR_BASE, "mod_base.nup"),
                    ("inc", inc, "mod_inc.nup"), ("env", mksample.VENDOR_ENV, "linux_en.nup")]
        mksample.write_index(self.info(tree), packages, "%CurrentPath%")
        if self.key:
            mksample.sign_index(mksample.demo_key(self.key), self.info(tree))

    def replace(self, tree, name, data, header):
        path = os.path.join(self.info(tree), name)
        mknup(path, data, **header)
        if self.key:
            mksample.sign(mksample.demo_key(self.key), path)

    def vendor(self, name, big_base=False):
        """The vendor's release 5.40, 5.41 and environment 2.010, signed
        when the package is; with big_base a base module of 4 MiB."""
        tree = self.path(name)
        mksample.build_vendor(tree, BIN, self.key)
        if not os.path.exists(os.path.join(self.info(tree), "linux_en.nup")):
            self.skipTest("the vendor tree has no environment package (no mkrar)")
        if big_base:
            data = mksample.database(mksample.VENDOR_BASE) + b"\0" * (4 << 20)
            self.replace(tree, "mod_base.nup", data, mksample.VENDOR_BASE)
            self.index(tree)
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

    def serve(self, tree, *switches):
        server = VendorServer(tree, USER, PASSWORD, switches=switches).start()
        self.addCleanup(server.stop)
        self.servers.append(server)
        return server

    def stop_servers(self):
        while self.servers:
            self.servers.pop().stop()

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

    def night(self, host, server, what, before):
        """Run one night against server (its host text). Returns (status,
        standard error, syslog line) after checking that the installation
        is whole and did not go back."""
        host.use_server(server, USER, PASSWORD)
        rc, out, err, logged = host.night()
        self.stop_servers()
        self.check_whole(host, what)
        after = self.state(host)
        self.assertGreaterEqual(int(after[1]), int(before[1]), "%s: build dropped" % what)
        self.assertGreaterEqual(int(after[2]), int(before[2]), "%s: mod_build dropped" % what)
        return rc, err, logged

    # ---- What each night meets ---------------------------------------------
    # Each returns (the host, the server's host text for the night, and a
    # function that readies the normal night after it and returns its
    # server's host text and the state it brings).

    def with_switches(self, *switches):
        def night(name):
            tree = self.vendor(name + "-vendor")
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

    def test_nights(self):
        fetch_failed = "-t velto-update -p user.err -- fetching from {server} failed (veltoumc 1); "
        refused = ("warning: package 'incremental_update' (mod_inc.nup) refused: it rests on base "
                   "module build 540, which the mirror does not hold, the mirror keeps its copy")
        rows = [
            # name, what the night meets, status, velto.ver after it, syslog
            # line, first line of the mail (a pattern), whether it needs the
            # package's signatures
            ("normal", self.with_switches(), 0, CURRENT,
             "-t velto-update -p user.notice -- updated, virus database 5.41", None, False),
            ("base module missing (404)",
             self.with_switches("--status", "/upd_info/mod_base.nup=404"), 120, ENVIRONMENT,
             fetch_failed + "updated, virus database 5.31",
             r"error: cannot download 'base_module': object not found", False),
            ("mirror disk full during the base module", self.mirror_disk_full, 120, ENVIRONMENT,
             fetch_failed + "updated, virus database 5.31",
             r"error: cannot rename '[^']*/veltoumc\d+_base\.tmp' to '[^']*/mirror/mod_base\.nup'"
             r": No space left on device", False),
            ("connection cut in the base module",
             self.with_switches("--truncate", "/upd_info/mod_base.nup"), 120, ENVIRONMENT,
             fetch_failed + "updated, virus database 5.31",
             r"error: cannot download 'base_module': error downloading: "
             r"connection closed after [0-9]+ of [0-9]+ bytes", False),
            ("connection cut in the incremental update",
             self.with_switches("--truncate", "/upd_info/mod_inc.nup"), 120, BASE,
             fetch_failed + "updated, virus database 5.40",
             r"error: cannot download 'incremental_update': error downloading: "
             r"connection closed after [0-9]+ of [0-9]+ bytes", False),
            ("new release between a package and its signature", self.published_mid_night, 0,
             NEWER, "-t velto-update -p user.notice -- updated, virus database 5.42", None,
             True),
            ("update signed with a foreign key", self.foreign_key, 120, BASE,
             fetch_failed + "updated, virus database 5.40",
             re.escape("warning: package 'incremental_update' (mod_inc.nup) refused: signed by "
                       "a key not in the public-key file (key id ")
             + "[0-9A-F]+, expected [0-9A-F]+" + re.escape("), the mirror keeps its copy"), True),
            ("server down", self.server_down, 120, INSTALLED,
             fetch_failed + "nothing new, virus database 5.31",
             r"error: cannot connect to host\b.*", False),
            ("server down, mirror left without the update's base module",
             lambda name: self.server_down(name, inconsistent=True), 105, INSTALLED,
             fetch_failed + "failed: veltoupd returned 105",
             r"error: cannot connect to host\b.*", False),
        ]
        for number, (name, meets, status, state, syslog, mail, needs_signatures) in \
                enumerate(rows):
            with self.subTest(name):
                if needs_signatures and not self.signed:
                    self.skipTest("the sample package is not signed (no minisign at build time)")
                what = name
                host, server, next_night = meets("night%d" % number)
                rc, err, logged = self.night(host, server, what, INSTALLED)
                self.assertEqual(rc, status, "%s: %s" % (what, err))
                self.assertEqual(self.state(host), state, what)
                self.assertEqual(logged, syslog.format(server=server) + "\n", what)
                if mail is None:
                    self.assertEqual(err, b"", what)
                else:
                    self.assertRegex(mail_first_line(err), "^%s$" % mail, what)
                if state == ENVIRONMENT and "base" in name:
                    # The update resting on the missing base module stayed
                    # out: the mirror keeps the package's pair.
                    self.assertIn(refused.encode(), err, what)
                    for f in ("mod_base.nup", "mod_inc.nup"):
                        self.assertEqual(read(os.path.join(host.mirror, f)),
                                         read(os.path.join(PACKAGE, "mirror", f)), what)
                if status == 105:
                    self.assertIn(b"mirror: incremental update 5.41 needs base module build 540,"
                                  b" the mirror holds 530\r\n", err, what)

                # The next normal night makes the host current.
                before = self.state(host)
                server, current = next_night()
                rc, err, logged = self.night(host, server, what + ", next night", before)
                done = "nothing new" if before == current else "updated"
                self.assertEqual((rc, err), (1 if before == current else 0, b""), what)
                self.assertEqual(self.state(host), current, what)
                self.assertEqual(logged, "-t velto-update -p user.notice -- %s, virus database "
                                         "%s\n" % (done, current[0]), what)
