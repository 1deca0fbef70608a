"""Downloads that break, as the next try meets them: with --resume a package
cut off stays in the mirror as its partial download and the next run asks
for the rest only, from the vendor server and from Debian's nginx started
again on its port; a server that sends the whole file, a file that changed
and a server that ignores If-Range start over; partial downloads no run
continues are swept. With --retry the run itself tries again: a mirror
killed mid-package that comes back, a 503, an index whose server is not up
yet; a refusal is not tried again. The bytes the server sent are counted
from its own log."""
import os
import re
import stat
import subprocess
import threading
import time

from nginx import Nginx
from server import free_port
from test_mirror_net import without_progress
from vendor import VendorServer
from vtest import TempDirTest, package_tree, prog, read, run, write

USER, PASSWORD = "bob", "s3cret pw"
BASE_PATH = "/upd_info/mod_base.nup"
CUT = 300000  # bytes of the base module's body sent before the server dies

PACKAGES = {
    "base": ("upd_info/mod_base.nup",
             dict(type="base_module", version="5.10", build=510, date="2026-12-01",
                  app_min=2000, app_opt=2999), bytes(range(256)) * 4096),
    "inc": ("upd_info/mod_inc.nup",
            dict(type="incremental_update", version="5.12", build=512, date="2026-12-03",
                 req_mod=510), b"I" * 700),
}
INDEX = (
    "[base]\r\nversion=5.10\r\nbuild=510\r\ndate=2026-12-01\r\napp_min=2000\r\napp_opt=2999\r\n"
    "file=%CurrentPath%mod_base.nup\r\nfilesize={base}\r\nfile_auth=0\r\n\r\n"
    "[inc]\r\nversion=5.12\r\nbuild=512\r\ndate=2026-12-03\r\nreq_mod=510\r\n"
    "file=%CurrentPath%mod_inc.nup\r\nfilesize={inc}\r\nfile_auth=0\r\n\r\n")
OK = b"ok                     \n"
PARTIAL = (".mod_base.nup.partial", ".mod_base.nup.partial.info")


class Broken(TempDirTest):
    def setUp(self):
        super().setUp()
        self.root = self.path("vendor")
        self.mirror = self.path("mirror")
        self.tmpdir = self.path("tmp")
        os.makedirs(self.mirror)
        os.makedirs(self.tmpdir)
        self.sizes = package_tree(self.root, PACKAGES)
        write(os.path.join(self.root, "upd_info", "admin.ver"), INDEX.format(**self.sizes))
        self.base = read(os.path.join(self.root, PACKAGES["base"][0]))
        self.sent_log = self.path("sent.log")
        self.requests_log = self.path("requests.log")

    def vendor(self, *switches, port=None, start=True):
        switches = ("--sent-log", self.sent_log) + switches
        if port:
            switches += ("--port", str(port))
        server = VendorServer(self.root, USER, PASSWORD, self.requests_log, switches)
        server.port = port
        self.addCleanup(server.stop)
        return server.start() if start else server

    def umc(self, host, *args):
        env = dict(os.environ, TMPDIR=self.tmpdir, VELTOUMC_TIMEOUT="10", HOME=self.tmp)
        return run([prog("veltoumc"), "-s", host, "-u", USER, "-p", PASSWORD] + list(args) +
                   [self.mirror], env=env)

    def sent(self, path=BASE_PATH):
        """The body bytes the servers sent for path, reply by reply."""
        if not os.path.exists(self.sent_log):
            return []
        return [int(line.split()[2]) for line in read(self.sent_log).decode().splitlines()
                if line.split()[0] == path]

    def partial_files(self):
        return sorted(n for n in os.listdir(self.mirror) if ".partial" in n)

    def assert_mirrored(self):
        self.assertEqual(read(os.path.join(self.mirror, "mod_base.nup")), self.base)
        self.assertEqual(self.partial_files(), [])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def cut_run(self, *args):
        """A run whose base module is cut off after CUT bytes by the death of
        the server. Returns the server's port."""
        server = self.vendor("--die-after", "%s=%d" % (BASE_PATH, CUT))
        rc, out, err = self.umc(server.host, *args)
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.decode().splitlines()[0],
                         "error: cannot download 'base_module': error downloading: connection "
                         "closed after %d of %d bytes" % (CUT, len(self.base)))
        self.assertEqual(self.sent(), [CUT])
        return server.port


class NextRun(Broken):
    def test_a_cut_package_is_resumed_by_the_next_run(self):
        port = self.cut_run("--resume")
        # What arrived stays in the mirror, for its owner alone, beside what
        # it is; nothing in TMPDIR.
        self.assertEqual(self.partial_files(), list(PARTIAL))
        data = os.path.join(self.mirror, PARTIAL[0])
        self.assertEqual(read(data), self.base[:CUT])
        for name in PARTIAL:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.mirror, name)).st_mode),
                             0o600, name)
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertFalse(os.path.exists(os.path.join(self.mirror, "mod_base.nup")))

        server = self.vendor(port=port)
        rc, out, err = self.umc(server.host, "--resume")
        self.assertEqual((rc, err.decode()), (0, "note: 'base_module' (mod_base.nup) resumed "
                                                 "after %d of %d bytes\n" % (CUT, len(self.base))))
        # The download lines are the same as for a whole download.
        self.assertEqual(without_progress(out), (
            b"checking remote update packages at %s... ok               \n"
            b"checking local update packages in '%s/'... ok (0 nups found)\n"
            b"downloading 2 files\ndownloading base module... " + OK +
            b"downloading inc module... " + OK) % (server.host.encode(), self.mirror.encode()))
        self.assert_mirrored()
        self.assertEqual(self.sent(), [CUT, len(self.base) - CUT])

    def test_what_cannot_be_continued_is_fetched_whole(self):
        def touch():
            later = os.path.getmtime(os.path.join(self.root, PACKAGES["base"][0])) + 60
            os.utime(os.path.join(self.root, PACKAGES["base"][0]), (later, later))
        # What the server that comes back does, why the bytes kept are not
        # continued, the bytes it sends then.
        cases = [
            ("the server sends the whole file", ["--no-range", BASE_PATH], None,
             "status 200, the whole file"),
            ("the file changed on the server", [], touch, "status 200, the whole file"),
            ("the server ignores If-Range for a changed file", ["--ignore-if-range", BASE_PATH],
             touch, "status 206, a part of a file that changed"),
        ]
        for name, switches, change, why in cases:
            with self.subTest(name):
                for f in os.listdir(self.mirror):
                    os.unlink(os.path.join(self.mirror, f))
                if os.path.exists(self.sent_log):
                    os.unlink(self.sent_log)
                port = self.cut_run("--resume")
                if change:
                    change()
                server = self.vendor(*switches, port=port)
                rc, _, err = self.umc(server.host, "--resume")
                server.stop()
                self.assertEqual((rc, err.decode()), (
                    0, "note: 'base_module' (mod_base.nup): the %d bytes kept from before were "
                       "not resumed (%s)\n" % (CUT, why)))
                self.assert_mirrored()
                self.assertEqual(self.sent()[-1], len(self.base))

    def test_nothing_is_kept_without_resume_and_what_no_run_continues_goes(self):
        port = self.cut_run()
        self.assertEqual(self.partial_files(), [])
        self.assertEqual(os.listdir(self.tmpdir), [])
        # A partial download of a package the run will not fetch goes, and
        # without --resume every one does.
        os.unlink(self.sent_log)
        port = self.cut_run("--resume")
        write(os.path.join(self.mirror, ".gone.nup.partial"), b"x")
        write(os.path.join(self.mirror, ".gone.nup.partial.info"), b"url=x\n")
        server = self.vendor(port=port)
        rc, _, err = self.umc(server.host, "--resume", "-c")  # check mode touches nothing
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(self.partial_files()), 4)
        rc, _, err = self.umc(server.host)
        self.assertEqual((rc, err), (0, b""))
        self.assert_mirrored()


class WithinTheRun(Broken):
    def come_back(self, server, after):
        """Once server has died, start a server on its port after seconds."""
        def watch():
            server.proc.wait()
            back = self.vendor(port=server.port, start=False)
            back.switches += ["--start-at", str(time.time() + after)]
            back.start()
        thread = threading.Thread(target=watch, daemon=True)
        thread.start()
        return thread

    def test_a_mirror_killed_mid_package_that_comes_back(self):
        server = self.vendor("--die-after", "%s=%d" % (BASE_PATH, CUT))
        watcher = self.come_back(server, 2)
        started = time.monotonic()
        rc, out, err = self.umc(server.host, "--retry", "3", "--resume")
        watcher.join(30)
        lines = err.decode().splitlines()
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - started, 60)
        self.assertRegex(lines[0], r"^warning: cannot download 'base_module': error downloading: "
                                   r"connection closed after %d of %d bytes; trying again in "
                                   r"[12] s$" % (CUT, len(self.base)))
        for line in lines[1:-1]:
            self.assertRegex(line, r"^warning: cannot download 'base_module': cannot connect to "
                                   r"host '%s': Connection refused; trying again in [0-9]+ s$"
                             % re.escape(server.host))
        self.assertEqual(lines[-1], "note: 'base_module' (mod_base.nup) resumed after %d of %d "
                                    "bytes" % (CUT, len(self.base)))
        self.assertTrue(without_progress(out).endswith(b"downloading inc module... " + OK))
        self.assert_mirrored()
        self.assertEqual(self.sent(), [CUT, len(self.base) - CUT])

    def test_a_503_is_tried_again_and_a_refusal_is_not(self):
        cases = [
            # switches of the server, veltoumc's options, status, standard
            # error, requests of the base module
            (["--status-once", BASE_PATH + "=503"], ["--retry", "1"], 0,
             r"warning: cannot download 'base_module': server error; trying again in [12] s\n",
             2),
            (["--status-once", BASE_PATH + "=503"], [], 1,
             r"error: cannot download 'base_module': server error\n.*", 1),
            (["--status", BASE_PATH + "=404"], ["--retry", "3"], 1,
             r"error: cannot download 'base_module': object not found\n.*", 1),
        ]
        for switches, options, status, err_pattern, requests in cases:
            with self.subTest(switches=switches, options=options):
                if os.path.exists(self.requests_log):
                    os.unlink(self.requests_log)
                server = self.vendor(*switches)
                rc, _, err = self.umc(server.host, *options)
                server.stop()
                self.assertEqual(rc, status, err)
                self.assertRegex(err.decode(), "^%s$" % err_pattern)
                asked = read(self.requests_log).decode().splitlines()
                self.assertEqual(asked.count("GET %s %s" % (BASE_PATH, USER)), requests)
                for f in os.listdir(self.mirror):
                    os.unlink(os.path.join(self.mirror, f))

    def test_an_index_answered_503_once(self):
        server = self.vendor("--status-once", "/upd_info/admin.ver=503")
        rc, _, err = self.umc(server.host, "--retry", "1")
        self.assertRegex(err.decode(), r"^warning: cannot fetch the index: server error; trying "
                                       r"again in [12] s\n$")
        self.assertEqual(rc, 0)
        self.assert_mirrored()

    def test_an_index_whose_server_is_not_up_yet(self):
        port = free_port()
        server = self.vendor("--start-at", str(time.time() + 1.5), port=port, start=False)
        starting = threading.Thread(target=server.start, daemon=True)
        starting.start()
        rc, out, err = self.umc("127.0.0.1:%d" % port, "--retry", "3")
        starting.join(30)
        self.assertEqual(rc, 0, err)
        for line in err.decode().splitlines():
            self.assertRegex(line, r"^warning: cannot fetch the index: cannot connect to host "
                                   r"'127.0.0.1:%d': Connection refused; trying again in [0-9]+ s$"
                             % port)
        self.assertTrue(err, "the first try found no server")
        self.assertIn(b"checking remote update packages at 127.0.0.1:%d... " % port, out)
        self.assert_mirrored()


class WithNginx(Broken):
    """Debian's nginx, cut off by its own shutdown in the middle of a slow
    package and started again on the same port."""

    def nginx(self, port=None, slow=False):
        web = Nginx(self.root, extra_conf="        limit_rate 64k;\n" if slow else "", port=port)
        web.start()
        self.addCleanup(web.stop)
        return web

    def cut_by_shutdown(self):
        web = self.nginx(slow=True)
        env = dict(os.environ, TMPDIR=self.tmpdir, VELTOUMC_TIMEOUT="10", HOME=self.tmp)
        umc = subprocess.Popen([prog("veltoumc"), "-t", "-s", web.host, "--resume", self.mirror],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        data = os.path.join(self.mirror, PARTIAL[0])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (
                not os.path.exists(data) or os.path.getsize(data) < 128 * 1024):
            time.sleep(0.05)
        web.stop()
        _, err = umc.communicate(timeout=60)
        self.assertEqual(umc.returncode, 1, err)
        kept = os.path.getsize(data)
        self.assertGreaterEqual(kept, 128 * 1024)
        self.assertLess(kept, len(self.base))
        self.assertEqual(read(data), self.base[:kept])
        return web.port, kept

    def test_resumed_from_nginx_started_again(self):
        port, kept = self.cut_by_shutdown()
        web = self.nginx(port=port)
        rc, _, err = self.umc(web.host, "-t", "--resume")
        self.assertEqual((rc, err.decode()), (0, "note: 'base_module' (mod_base.nup) resumed "
                                                 "after %d of %d bytes\n" % (kept, len(self.base))))
        self.assert_mirrored()

    def test_a_file_changed_under_nginx_is_fetched_whole(self):
        port, kept = self.cut_by_shutdown()
        path = os.path.join(self.root, PACKAGES["base"][0])
        later = os.path.getmtime(path) + 60
        os.utime(path, (later, later))  # a new ETag and Last-Modified
        web = self.nginx(port=port)
        rc, _, err = self.umc(web.host, "-t", "--resume")
        self.assertEqual((rc, err.decode()), (
            0, "note: 'base_module' (mod_base.nup): the %d bytes kept from before were not "
               "resumed (status 200, the whole file)\n" % kept))
        self.assert_mirrored()
