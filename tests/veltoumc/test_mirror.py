"""veltoumc end to end against the simulated vendor server on 127.0.0.1:
listings, check mode, full and repeated runs, failures of the index and of
single packages, the written admin.ver, and the mirror read back by
veltoupd. Standard output and standard error are compared byte for byte."""
import datetime
import fcntl
import os
import resource
import re
import pwd
import shutil
import subprocess
import tempfile
import time
import unittest

from vendor import VendorServer
from vtest import TempDirTest, mknup, package_tree, prog, read, run, velto_ver, write

# Where the programs put their temporary files: TMPDIR, as for every program.
TMP = tempfile.gettempdir()

USER, PASSWORD = "bob", "s3cret pw"


def progress(size, known=True, total=None):
    """The progress display of a transfer whose body arrives in one block of
    size bytes (of total, when announced and different)."""
    total = size if total is None else total
    if known:
        text = "%dk / %dk (%d%%)" % (size // 1024, total // 1024, size * 100 // total)
    else:
        text = "%dk" % (size // 1024)
    return text.encode() + b"\b" * len(text.encode())


class Vendor(VendorServer):
    """The vendor server of these tests, started: USER and PASSWORD, its
    requests logged beside root; stopped by stop()."""

    def __init__(self, root, *switches):
        super().__init__(root, USER, PASSWORD, os.path.join(root, "..", "requests.log"),
                         ("--max-requests", "200") + switches)
        self.start()


# The vendor's packages: file below the server root, header values, payload.
PACKAGES = {
    "base": ("upd_info/mod_base.nup",
             dict(type="base_module", version="5.10", build=510, date="2026-12-01",
                  app_min=2000, app_opt=2999), b"B" * 1500),
    "inc": ("upd_info/mod_inc.nup",
            dict(type="incremental_update", version="5.12", build=512, date="2026-12-03",
                 req_mod=510), b"I" * 700),
    "linux": ("pkg/linux_en.nup",
              dict(type="VELTO_FOR_LINUX", app_build=2005, date="2026-11-20", language="english",
                   platform="linux", display_name="VELTO for Linux (English)",
                   description="Program files for Linux"), b"L" * 2100),
    "bsd": ("pkg/bsd_en.nup",
            dict(type="VELTO_FOR_BSD", app_build=2006, date="2026-11-21", language="english",
                 platform="freebsd", display_name="VELTO for FreeBSD"), b"F" * 900),
}

# The incremental update 5.12 rests on base module 510: kept out of a mirror
# that the run leaves without that base module.
INC_WITHOUT_BASE = (b"warning: package 'incremental_update' (mod_inc.nup) refused: it rests on "
                    b"base module build 510, which the mirror does not hold, the mirror keeps "
                    b"its copy\n")

INDEX = (
    "[base]\r\nversion=5.10\r\nbuild=510\r\ndate=2026-12-01\r\napp_min=2000\r\napp_opt=2999\r\n"
    "file=%CurrentPath%/mod_base.nup\r\nfilesize={base}\r\nfile_auth=0\r\n\r\n"
    "[inc]\r\nversion=5.12\r\nbuild=512\r\ndate=2026-12-03\r\nreq_mod=510\r\n"
    "file=%currentpath%mod_inc.nup\r\nfilesize={inc}\r\nfile_auth=0\r\n\r\n"
    "[VELTO_FOR_LINUX]\r\ndisplay_name=VELTO for Linux (English)\r\napp_build=2005\r\n"
    "date=2026-11-20\r\nlanguage=english\r\nplatform=linux\r\n"
    "file=%CurrentDisk%pkg/linux_en.nup\r\nfilesize={linux}\r\nfile_auth=1\r\n"
    "description=Program files for Linux\r\n\r\n"
    "[VELTO_FOR_BSD]\r\ndisplay_name=VELTO for FreeBSD\r\napp_build=2006\r\ndate=2026-11-21\r\n"
    "language=english\r\nplatform=freebsd\r\nfile=http://{host}/pkg/bsd_en.nup\r\n"
    "filesize={bsd}\r\nfile_auth=0\r\n\r\n")


class VendorTest(TempDirTest):
    """A vendor tree with its four packages; serve() starts the server."""

    def setUp(self):
        super().setUp()
        self.root = self.path("vendor")
        self.mirror = self.path("mirror")
        os.makedirs(self.mirror)
        self.sizes = package_tree(self.root, PACKAGES)

    def serve(self, *switches):
        self.vendor = Vendor(self.root, *switches)
        self.addCleanup(self.vendor.stop)
        self.index = INDEX.format(host=self.vendor.host, **self.sizes).encode()
        write(os.path.join(self.root, "upd_info", "admin.ver"), self.index)
        return self.vendor

    def umc(self, *args):
        return run([prog("veltoumc"), "-s", self.vendor.host] + list(args))

    def remote_ok(self):
        return (b"checking remote update packages at %s... " % self.vendor.host.encode()
                + progress(len(self.index)) + b"ok               \n")

    def local_ok(self, n):
        return b"checking local update packages in '%s/'... ok (%d nups found)\n" % (
            self.mirror.encode(), n)

    def vendor_file(self, key):
        return read(os.path.join(self.root, PACKAGES[key][0]))

    def mirror_file(self, name):
        return read(os.path.join(self.mirror, name))

    def old_base(self):
        """An older, intact base module already in the mirror."""
        return read(mknup(os.path.join(self.mirror, "mod_base.nup"), b"old" * 100,
                          type="base_module", version="5.00", build=500, req_mod=0))


class MirrorRuns(VendorTest):
    def test_query_listings(self):
        self.serve()
        # The first word is still the mirror directory, left alone in query mode.
        rc, out, err = self.umc("-q", self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\nVELTO_FOR_LINUX\nVELTO_FOR_BSD\n")
        rc, out, err = self.umc("-qv")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, (
            "[Base Module]\nVersion:       5.10\nBuild:         510\nDate:          2026-12-01\n"
            "Size:          {base}\n\n"
            "[Incremental Update]\nVersion:       5.12\nBuild:         512\n"
            "Date:          2026-12-03\nSize:          {inc}\nUpdates base:  510\n\n"
            "[VELTO_FOR_LINUX]\nBuild:         2005\nDate:          2026-11-20\n"
            "Size:          {linux}\nLang/platform: english/linux\n"
            "More info:     VELTO for Linux (English)\n\n"
            "[VELTO_FOR_BSD]\nBuild:         2006\nDate:          2026-11-21\n"
            "Size:          {bsd}\nLang/platform: english/freebsd\n"
            "More info:     VELTO for FreeBSD\n\n").format(**self.sizes).encode())
        self.assertEqual(os.listdir(self.mirror), [])
        # Only the index was fetched, and without credentials.
        self.assertEqual(self.vendor.requests(), ["GET /upd_info/admin.ver -"] * 2)

    def test_check_on_empty_mirror(self):
        self.serve()
        rc, out, err = self.umc("-c", self.mirror, "VELTO_FOR_BSD")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"[VELTO_FOR_BSD]\n" + self.remote_ok() + self.local_ok(0)
                         + b"3 files need to be downloaded\nbase module [mod_base.nup]\n"
                         b"incremental module [mod_inc.nup]\nVELTO_FOR_BSD [bsd_en.nup]\n")
        self.assertEqual(os.listdir(self.mirror), [])
        rc, out, err = self.umc("-c", "-t", self.mirror)
        self.assertEqual((rc, out, err), (0, b"", b""))

    def test_full_run_then_up_to_date_and_read_back(self):
        self.serve()
        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        ok = b"ok                     \n"
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\n" + self.remote_ok() + self.local_ok(0)
                         + b"downloading 3 files\n"
                         + b"downloading base module... " + progress(self.sizes["base"]) + ok
                         + b"downloading inc module... " + progress(self.sizes["inc"]) + ok
                         + b"downloading VELTO_FOR_LINUX... "
                         + progress(self.sizes["linux"], known=False) + ok)
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         ["admin.ver", "linux_en.nup", "mod_base.nup", "mod_inc.nup"])
        for key, name in (("base", "mod_base.nup"), ("inc", "mod_inc.nup"),
                          ("linux", "linux_en.nup")):
            self.assertEqual(self.mirror_file(name), self.vendor_file(key), name)
            self.assertEqual(os.stat(os.path.join(self.mirror, name)).st_mode & 0o777, 0o644)
        self.assertEqual(self.mirror_file("admin.ver"), (
            "[base]\nversion=5.10\nbuild=510\ndate=2026-12-01\napp_min=2000\napp_opt=2999\n"
            "file=%CurrentPath%/mod_base.nup\nfilesize={base}\nfile_auth=0\n\n"
            "[inc]\nversion=5.12\nbuild=512\ndate=2026-12-03\nreq_mod=510\n"
            "file=%CurrentPath%/mod_inc.nup\nfilesize={inc}\nfile_auth=0\n\n"
            "[VELTO_FOR_LINUX]\ndisplay_name=VELTO for Linux (English)\napp_build=2005\n"
            "date=2026-11-20\nlanguage=english\nplatform=linux\n"
            "file=%CurrentPath%/linux_en.nup\nfilesize={linux}\nfile_auth=0\n"
            "description=Program files for Linux\n\n").format(**self.sizes).encode())
        # The package with file_auth=1 came through the form, with the user.
        self.assertEqual(self.vendor.requests(), [
            "GET /upd_info/admin.ver -", "GET /upd_info//mod_base.nup bob",
            "GET /upd_info/mod_inc.nup bob",
            "POST /cgi-bin/download.cgi?pkg/linux_en.nup file=pkg/linux_en.nup bob"])

        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\n" + self.remote_ok() + self.local_ok(3)
                         + b"local copy has been up to date\n")

        # veltoupd reads the same mirror and lists what was downloaded.
        write(self.path("inst", "velto.ver"), velto_ver(version="5.00", build=500,
                                                        mod_build=500, app_build=2000))
        rc, out, err = run([prog("veltoupd"), self.mirror, self.path("inst")])
        self.assertEqual((rc, err), (4, b""))
        for line in (b"mod_base.nup base module       5.10\r\n",
                     b"mod_inc.nup  inc. module       5.12\r\n",
                     b"linux_en.nup environment       2.005 linux       english   \r\n"):
            self.assertIn(line, out)

    def test_names_from_command_line_and_readfrom(self):
        self.serve()
        write(self.path("names"), b"VELTO_FOR_BSD\r\n\r\nvelto_for_linux\n")
        rc, out, err = self.umc("-c", "-f", self.path("names"), self.mirror, "VELTO_FOR_MAC")
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"warning: package 'VELTO_FOR_MAC' not found\n"
                              b"warning: package '' not found\n")
        self.assertEqual(out, b"[VELTO_FOR_MAC]\n[VELTO_FOR_BSD]\n[]\n[velto_for_linux]\n"
                         + self.remote_ok() + self.local_ok(0)
                         + b"4 files need to be downloaded\nbase module [mod_base.nup]\n"
                         b"incremental module [mod_inc.nup]\nVELTO_FOR_LINUX [linux_en.nup]\n"
                         b"VELTO_FOR_BSD [bsd_en.nup]\n")

    def test_form_refuses_wrong_credentials(self):
        self.serve()
        mknup(os.path.join(self.mirror, "mod_base.nup"), PACKAGES["base"][2],
              **PACKAGES["base"][1])
        mknup(os.path.join(self.mirror, "mod_inc.nup"), PACKAGES["inc"][2], **PACKAGES["inc"][1])
        rc, out, err = self.umc("-u", USER, "-p", "wrong", self.mirror, "VELTO_FOR_LINUX")
        # The failure reaches the exit status and standard error, for cron.
        self.assertEqual((rc, err), (1, b"error: authorization failed for user 'bob', "
                                        b"not downloaded: 'VELTO_FOR_LINUX'\n"))
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\n" + self.remote_ok() + self.local_ok(2)
                         + b"downloading 1 files\ndownloading VELTO_FOR_LINUX... "
                         b"authorization failed\n")
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         ["admin.ver", "mod_base.nup", "mod_inc.nup"])

    def test_wrong_password_is_told_once_for_every_package(self):
        self.serve()
        for args, err in (
                (["-u", USER, "-p", "wrong"], b"error: authorization failed for user 'bob', "
                 b"not downloaded: 'base_module', 'incremental_update', 'VELTO_FOR_LINUX'\n"),
                ([], b"error: authorization failed, no user name given, not downloaded: "
                 b"'base_module', 'incremental_update', 'VELTO_FOR_LINUX'\n")):
            with self.subTest(args=args):
                rc, out, se = run([prog("veltoumc"), "-s", self.vendor.host] + args
                                  + [self.mirror, "VELTO_FOR_LINUX"],
                                  env=dict(os.environ, HOME=self.tmp))
                self.assertEqual((rc, se), (1, err))
                self.assertEqual(out.count(b"authorization failed\n"), 3, out)
                # The index is written as on any run: it tells the empty mirror.
                self.assertEqual(sorted(os.listdir(self.mirror)), ["admin.ver"])

    def test_what_the_server_offers_is_told(self):
        self.serve()
        offer = self.path("offer")
        age = (datetime.datetime.now(datetime.timezone.utc).date()
               - datetime.date(2026, 12, 3)).days
        old = (b"warning: the newest virus database the server offers, 5.12 of 2026-12-03, is "
               b"%d days old (more than 1)\n" % age)
        # the run's options, the offer file after it, standard error
        cases = [
            (["-q", "--offer", offer], b"version=5.12\nbuild=512\ndate=2026-12-03\n", b""),
            (["-c", "--offer", offer, "--max-age", "1", self.mirror],
             b"version=5.12\nbuild=512\ndate=2026-12-03\n", old),
            (["-q", "--max-age", "3650"], None, b""),
        ]
        for args, told, err_want in cases:
            with self.subTest(args=args):
                if os.path.exists(offer):
                    os.unlink(offer)
                rc, _, err = self.umc(*args)
                self.assertEqual((rc, err), (0, err_want))
                self.assertEqual(read(offer) if os.path.exists(offer) else None, told)
        # An index without the incremental update offers its base module; one
        # with neither offers nothing; a date of another form is named.
        write(os.path.join(self.root, "upd_info", "admin.ver"),
              self.index.split(b"[inc]")[0].replace(b"date=2026-12-01", b"date=01.12.2026"))
        rc, _, err = self.umc("-q", "--offer", offer, "--max-age", "7")
        self.assertEqual((rc, err), (0, b"warning: the newest virus database the server offers, "
                                        b"5.10, has a date that cannot be read: '01.12.2026'\n"))
        self.assertEqual(read(offer), b"version=5.10\nbuild=510\ndate=01.12.2026\n")
        write(os.path.join(self.root, "upd_info", "admin.ver"), b"[VELTO_FOR_X]\napp_build=1\n")
        rc, _, err = self.umc("-q", "--offer", offer, "--max-age", "7")
        self.assertEqual((rc, err, read(offer)), (0, b"", b""))
        # An index that cannot be fetched tells nothing; a file that cannot be
        # written fails the run.
        self.vendor.stop()
        rc, _, _ = self.umc("-q", "--offer", self.path("none"))
        self.assertEqual(rc, 1)
        self.assertFalse(os.path.exists(self.path("none")))
        self.serve()
        rc, _, err = self.umc("-q", "--offer", self.path("no", "such", "dir"))
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(b"error: cannot write '%s': " % self.path(
            "no", "such", "dir").encode()), err)

    def test_index_not_found(self):
        self.serve("--status", "/upd_info/admin.ver=404")
        rc, out, err = self.umc(self.mirror)
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"checking remote update packages at %s... failed           \n"
                         % self.vendor.host.encode())
        self.assertEqual(err, b"error: object not found\n")
        self.assertEqual(os.listdir(self.mirror), [])

    def test_mirror_directory_missing(self):
        self.serve()
        rc, out, err = self.umc("-c", self.path("none"))
        self.assertEqual(rc, 1)
        self.assertEqual(out, self.remote_ok() + b"checking local update packages in '%s/'... "
                         b"failed\n" % self.path("none").encode())
        self.assertEqual(err, b"error: cannot open directory '%s/'\n" % self.path("none").encode())

    def test_failed_or_damaged_downloads_keep_the_mirror_copy(self):
        # name, switch for the base module, end of its download line, warning
        base_path = "/upd_info/mod_base.nup"
        cannot = b"error: cannot download 'base_module': "
        cases = [
            ("404", ["--status", base_path + "=404"], b"object not found\n",
             cannot + b"object not found\n"),
            ("corrupted body", ["--corrupt", base_path],
             progress(self.sizes["base"]) + b"error downloading\n",
             b"warning: downloaded file of 'base_module' is not an intact package, "
             b"the mirror keeps its copy\n"),
            ("stalled server, idle time-out", ["--stall", base_path],
             b"unrecognized reply from server\n",
             cannot + b"unrecognized reply from server: nothing received within the idle "
             b"time-out (1 s)\n"),
            ("truncated body", ["--truncate", base_path],
             progress(self.sizes["base"] // 2, total=self.sizes["base"])
             + b"error downloading\n",
             cannot + b"error downloading: connection closed after %d of %d bytes\n"
             % (self.sizes["base"] // 2, self.sizes["base"])),
        ]
        for name, switches, line, warning in cases:
            with self.subTest(name):
                for f in os.listdir(self.mirror):
                    os.unlink(os.path.join(self.mirror, f))
                old = self.old_base()
                vendor = self.serve(*switches)
                rc, out, err = run([prog("veltoumc"), "-s", vendor.host, "-u", USER, "-p",
                                    PASSWORD, self.mirror],
                                   env=dict(os.environ, VELTOUMC_TIMEOUT="1"))
                vendor.stop()
                # Every package is tried; the one that failed makes the status 1.
                # The incremental update, fetched whole, rests on the base
                # module that did not come: it stays out too.
                self.assertEqual((rc, err), (1, warning + INC_WITHOUT_BASE))
                head = (self.remote_ok() + self.local_ok(1)
                        + b"downloading 2 files\ndownloading base module... ")
                self.assertTrue(out.startswith(head), out)
                self.assertEqual(out[len(head):], line + b"downloading inc module... "
                                 + progress(self.sizes["inc"]) + b"ok                     \n")
                self.assertEqual(self.mirror_file("mod_base.nup"), old)
                self.assertIn(b"[base]\nversion=5.00\nbuild=500\n", self.mirror_file("admin.ver"))
                self.assertIn(b"[inc]\nversion=\nbuild=0\n", self.mirror_file("admin.ver"))
                self.assertEqual(sorted(os.listdir(self.mirror)), ["admin.ver", "mod_base.nup"])

    def test_incremental_update_enters_only_beside_its_base_module(self):
        # The server's base module 5.11 cannot be fetched; its incremental
        # update rests on base module 510. It enters a mirror holding an
        # intact 510, not one whose 510 is damaged (which counts as none).
        cannot = b"error: cannot download 'base_module': object not found\n"
        for name, crc, err, inc_enters in (("intact base module 510", None, cannot, True),
                                           ("damaged base module 510", 12345,
                                            cannot + INC_WITHOUT_BASE, False)):
            with self.subTest(name):
                for f in os.listdir(self.mirror):
                    os.unlink(os.path.join(self.mirror, f))
                header = dict(PACKAGES["base"][1])
                if crc is not None:
                    header["crc"] = crc
                held = read(mknup(os.path.join(self.mirror, "mod_base.nup"), PACKAGES["base"][2],
                                  **header))
                vendor = self.serve("--status", "/upd_info/mod_base.nup=404")
                self.index = self.index.replace(b"build=510\r\n", b"build=511\r\n", 1)
                write(os.path.join(self.root, "upd_info", "admin.ver"), self.index)
                rc, out, got = self.umc("-u", USER, "-p", PASSWORD, self.mirror)
                vendor.stop()
                self.assertEqual((rc, got), (1, err))
                self.assertIn(b"downloading 2 files\n", out)
                self.assertEqual(self.mirror_file("mod_base.nup"), held)
                self.assertEqual(os.path.exists(os.path.join(self.mirror, "mod_inc.nup")),
                                 inc_enters)
                if inc_enters:
                    self.assertEqual(self.mirror_file("mod_inc.nup"), self.vendor_file("inc"))

    def test_url_without_file_name_is_not_moved(self):
        self.serve()
        # The base module's URL has a single part after the host: no file name.
        write(os.path.join(self.root, "upd_info", "admin.ver"),
              self.index.replace(b"%CurrentPath%/mod_base.nup", b"%CurrentDisk%mod_base.nup"))
        write(os.path.join(self.root, "mod_base.nup"), self.vendor_file("base"))
        self.index = read(os.path.join(self.root, "upd_info", "admin.ver"))
        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror)
        self.assertEqual(rc, 1)
        self.assertRegex(err.decode(), r"^error: cannot rename '%s/veltoumc\d+_base\.tmp(\.\w+)?'"
                                       r" to '%s/': Is a directory\n%s$"
                         % (TMP, self.mirror, re.escape(INC_WITHOUT_BASE.decode())))
        self.assertIn(b"downloading base module... " + progress(self.sizes["base"])
                      + b"ok                     \n", out)
        self.assertEqual(sorted(os.listdir(self.mirror)), ["admin.ver"])

    def test_planted_links_at_the_temporary_names_are_not_followed(self):
        self.serve()
        victim = self.path("victim")
        write(victim, b"precious")
        planted = []

        def plant():  # in the child, before veltoumc starts under this pid
            pid = os.getpid()
            for name in ("veltoumc%d.tmp", "veltoumc%d_base.tmp", "veltoumc%d_inc.tmp"):
                link = os.path.join(TMP, name % pid)
                os.symlink(victim, link)

        p = subprocess.Popen([prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p",
                              PASSWORD, self.mirror], preexec_fn=plant,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=60)
        for name in ("veltoumc%d.tmp", "veltoumc%d_base.tmp", "veltoumc%d_inc.tmp"):
            link = os.path.join(TMP, name % p.pid)
            planted.append(link)
            self.addCleanup(os.unlink, link)
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertEqual(read(victim), b"precious")
        for link in planted:
            self.assertEqual(os.readlink(link), victim)
        self.assertEqual(self.mirror_file("mod_base.nup"), self.vendor_file("base"))
        self.assertEqual(self.mirror_file("mod_inc.nup"), self.vendor_file("inc"))
        self.assertEqual([f for f in os.listdir(TMP) if f.startswith("veltoumc%d" % p.pid)
                          and os.path.join(TMP, f) not in planted], [])

    def test_second_run_waits_for_the_mirror_lock(self):
        self.serve()
        lock = os.path.join(self.mirror, ".veltoumc.lock")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            p = subprocess.Popen([prog("veltoumc"), "-s", self.vendor.host, "-c", self.mirror],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # It fetches the index, then waits at the scan while the lock is held.
            deadline = time.monotonic() + 30
            while "GET /upd_info/admin.ver -" not in self.vendor.requests():
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            time.sleep(0.3)
            self.assertIsNone(p.poll())
        finally:
            os.close(fd)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, err), (0, b"warning: waiting for '%s': another run holds "
                                                  b"it\n" % lock.encode()))
        self.assertIn(self.local_ok(0) + b"2 files need to be downloaded\n", out)
        self.assertEqual(os.listdir(self.mirror), [])

    def test_held_or_planted_mirror_lock_fails_the_run(self):
        self.serve()
        lock = os.path.join(self.mirror, ".veltoumc.lock")
        victim = self.path("victim")
        write(victim, b"precious")
        held = b"warning: waiting for '%s': another run holds it\n" % lock.encode()
        cases = [("held", lambda: os.open(lock, os.O_RDWR | os.O_CREAT, 0o600),
                  held + b"error: lock file '%s' still held after 1 seconds, giving up\n"),
                 ("link", lambda: os.symlink(victim, lock),
                  b"error: lock file '%s' is not a regular file of this user, refused\n"),
                 ("directory", lambda: os.mkdir(lock),
                  b"error: lock file '%s' is not a regular file of this user, refused\n")]
        for name, plant, err_want in cases:
            with self.subTest(name):
                fd = plant()
                if fd is not None:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                env = dict(os.environ, VELTO_LOCK_TIMEOUT="1")
                rc, out, err = run([prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p",
                                    PASSWORD, self.mirror], env=env)
                if fd is not None:
                    os.close(fd)
                self.assertEqual((rc, err), (1, err_want.replace(b"%s", lock.encode(), 1)))
                self.assertTrue(out.endswith(b"failed\n"), out)
                self.assertEqual(read(victim), b"precious")
                self.assertFalse(os.path.exists(os.path.join(self.mirror, "mod_base.nup")))
                os.rmdir(lock) if os.path.isdir(lock) and not os.path.islink(lock) \
                    else os.unlink(lock)

    def test_a_lock_planted_in_a_mirror_others_may_write_names_the_mirror(self):
        # The issue is the mirror's mode, not the lock file: the refusal says so.
        self.serve()
        lock = os.path.join(self.mirror, ".veltoumc.lock")
        os.chmod(self.mirror, 0o777)

        def planted_by_nobody():
            write(lock, b"")
            os.chown(lock, 65534, 65534)

        cases = [("a directory", lambda: os.mkdir(lock))]
        if os.geteuid() == 0:
            cases.append(("another user's file", planted_by_nobody))
        me = pwd.getpwuid(os.geteuid()).pw_name
        for name, plant in cases:
            with self.subTest(name):
                plant()
                rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror)
                self.assertEqual((rc, err), (1, b"error: lock file '%s' is not a regular file of "
                                                b"this user, refused: others may write to the "
                                                b"mirror '%s/' (mode 0777, owner %s)\n"
                                                % (lock.encode(), self.mirror.encode(),
                                                   me.encode())))
                self.assertTrue(out.endswith(b"failed\n"), out)
                self.assertFalse(os.path.exists(os.path.join(self.mirror, "mod_base.nup")))
                os.rmdir(lock) if os.path.isdir(lock) else os.unlink(lock)

    def test_mirror_on_another_file_system_gets_whole_copies(self):
        mirror = self.second_file_system()
        self.serve()
        write(os.path.join(mirror, "mod_base.nup"), b"x" * 100000)  # longer than the new one
        rc, out, err = run([prog("veltoumc"), "-t", "-s", self.vendor.host, "-u", USER, "-p",
                            PASSWORD, mirror])
        # The scan reports the file that is no package; the copy replaced it.
        self.assertEqual((rc, out, err), (0, b"", b"warning: cannot extract information from "
                                                  b"'%s/mod_base.nup'\n" % mirror.encode()))
        self.assertEqual(sorted(os.listdir(mirror)), ["admin.ver", "mod_base.nup", "mod_inc.nup"])
        self.assertEqual(read(os.path.join(mirror, "mod_base.nup")), self.vendor_file("base"))
        self.assertEqual(read(os.path.join(mirror, "mod_inc.nup")), self.vendor_file("inc"))
        self.assertEqual(os.stat(os.path.join(mirror, "mod_inc.nup")).st_mode & 0o777, 0o644)


    def second_file_system(self):
        """A small tmpfs mounted for this test (root only; skips otherwise)
        on a folder of its own, unmounted and removed when the test ends.
        The downloads land in the temporary folder, so a move from there is
        across file systems."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a file system needs root")
        point = tempfile.mkdtemp(prefix="velto-fs-")
        self.addCleanup(os.rmdir, point)
        rc, _, err = run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", point])
        if rc != 0:
            self.skipTest("cannot mount a tmpfs: " + err.decode(errors="replace").strip())
        self.addCleanup(run, ["umount", point])
        self.assertNotEqual(os.stat(point).st_dev, os.stat(tempfile.gettempdir()).st_dev)
        return point


class LargeMirror(VendorTest):
    def test_a_mirror_of_many_packages_is_up_to_date_the_next_night(self):
        """Sixty environment packages (platforms times languages): the
        tables hold them all, so the second run fetches nothing, and the
        mirror's index lists every one of them. The second run does so
        with fewer descriptors than the mirror has files."""
        names = ["VELTO_FOR_P%02d" % i for i in range(60)]
        index = "[base]\r\nbuild=0\r\n\r\n"
        for i, name in enumerate(names):
            path = mknup(os.path.join(self.root, "pkg", "p%02d.nup" % i), b"P%02d" % i * 50,
                         type=name, app_build=2000 + i, language="english", platform="p%02d" % i)
            index += ("[%s]\r\napp_build=%d\r\nfile=%%CurrentDisk%%pkg/p%02d.nup\r\n"
                      "filesize=%d\r\nfile_auth=0\r\n\r\n"
                      % (name, 2000 + i, i, os.path.getsize(path)))
        self.serve()
        write(os.path.join(self.root, "upd_info", "admin.ver"), index.encode())
        listing = self.path("names")
        write(listing, "\n".join(names).encode() + b"\n")
        rc, out, err = self.umc("-t", "-u", USER, "-p", PASSWORD, "-f", listing, self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(self.vendor.requests()), 1 + len(names))
        p = subprocess.run([prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p", PASSWORD,
                            "-f", listing, self.mirror], capture_output=True, timeout=60,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48)))
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertTrue(p.stdout.endswith(b"ok (60 nups found)\nlocal copy has been up to date\n"),
                        p.stdout)
        self.assertEqual(self.vendor.requests()[1 + len(names):], ["GET /upd_info/admin.ver -"])
        written = self.mirror_file("admin.ver")
        for name in names:
            self.assertIn(b"[%s]\n" % name.encode(), written)


class MirrorChain(VendorTest):
    def test_published_mirror_feeds_a_second_mirror(self):
        """Mirror A is filled from the vendor and published by nginx; veltoumc
        pointed at it fills mirror B, resolving %CurrentPath% to A's URL."""
        from nginx import Nginx
        self.serve()
        a = self.path("www", "mirrors", "a")
        os.makedirs(a)
        rc, _, err = run([prog("veltoumc"), "-t", "-s", self.vendor.host, "-u", USER, "-p",
                          PASSWORD, a, "VELTO_FOR_LINUX", "VELTO_FOR_BSD"])
        self.assertEqual((rc, err), (0, b""))
        web = Nginx(self.path("www"), auth_locations=())
        web.start()
        self.addCleanup(web.stop)
        b = self.path("b")
        os.makedirs(b)
        rc, out, err = run([prog("veltoumc"), "--server", web.host + "/mirrors/a", b,
                            "VELTO_FOR_LINUX", "VELTO_FOR_BSD"])
        self.assertEqual((rc, err), (0, b""), out)
        self.assertIn(b"checking remote update packages at %s... " % web.host.encode(), out)
        self.assertIn(b"downloading 4 files\n", out)
        names = sorted(os.listdir(a))
        self.assertEqual(names, ["admin.ver", "bsd_en.nup", "linux_en.nup", "mod_base.nup",
                                 "mod_inc.nup"])
        self.assertEqual(sorted(os.listdir(b)), names)
        for name in names[1:]:
            self.assertEqual(read(os.path.join(b, name)), read(os.path.join(a, name)), name)
        rc, out, err = run([prog("veltoumc"), "-s", "http://%s/mirrors/a/" % web.host, b,
                            "VELTO_FOR_LINUX", "VELTO_FOR_BSD"])
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(b"local copy has been up to date\n"), out)


if __name__ == "__main__":
    unittest.main()
