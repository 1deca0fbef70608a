"""What veltoupd refuses before it changes anything: a velto.ver it cannot
read, an installation directory others may write to, and the options it
does not know (said, then passed over)."""
import os

from faults import HAVE_STRACE, nth_call, run_with_fault, trace_calls
from runlib import base_module, installation, result
from vtest import TempDirTest, read, run, velto_ver, write

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
NOBODY = 65534


class Refusals(TempDirTest):

    def setUp(self):
        super().setUp()
        self.inst, self.mirror, self.cmd = installation(
            self.tmp, {"mod_base.nup": base_module(510, b"new base")}, **INSTALLED)
        self.ver = self.inst + "velto.ver"

    def test_velto_ver_that_is_no_regular_file_gives_109_before_any_step(self):
        for name, make in (("directory", os.mkdir), ("fifo", os.mkfifo)):
            with self.subTest(name):
                os.unlink(self.ver)
                make(self.ver)
                rc, out, err = run(self.cmd, timeout=30)
                self.assertEqual(rc, 109)
                self.assertEqual(err, b"%s: not a regular file\r\n" % self.ver.encode())
                self.assertTrue(out.endswith(result(109)), out)
                self.assertFalse(os.path.exists(self.inst + "velto.000"))
                os.rmdir(self.ver) if os.path.isdir(self.ver) else os.unlink(self.ver)
                write(self.ver, velto_ver(**INSTALLED))

    def test_read_error_on_velto_ver_gives_109_and_keeps_it(self):
        if not HAVE_STRACE:
            self.skipTest("strace not installed")
        for cmd in (self.cmd, self.cmd[:-1]):  # the update run and the information display
            with self.subTest(cmd[-1]):
                # Found in a clean run, which is then undone.
                n = nth_call(trace_calls(cmd, ["read"]), "read", "velto.ver>")
                self.assertIsNotNone(n)
                write(self.ver, velto_ver(**INSTALLED))
                if os.path.exists(self.inst + "velto.000"):
                    os.unlink(self.inst + "velto.000")
                rc, out, err = run_with_fault(cmd, "read", "EIO", n)
                self.assertEqual(rc, 109)
                self.assertEqual(err, b"%s: Input/output error\r\n" % self.ver.encode())
                self.assertEqual(read(self.ver), velto_ver(**INSTALLED))
                self.assertFalse(os.path.exists(self.inst + "velto.000"))
        # The next clean run installs as ever.
        rc, out, err = run(self.cmd)
        self.assertEqual((rc, err), (2, b""))
        self.assertEqual(read(self.ver), velto_ver(**dict(INSTALLED, build=510, mod_build=510,
                                                          version="v510")))

    def test_installation_directory_others_may_write_is_not_updated(self):
        cases = [("group-writable", 0o775, None), ("world-writable", 0o757, None),
                 ("sticky and world-writable", 0o1777, None)]
        if os.geteuid() == 0:
            cases.append(("another user's", 0o755, NOBODY))
        for name, mode, owner in cases:
            with self.subTest(name):
                os.chmod(self.inst, mode)
                if owner is not None:
                    os.chown(self.inst, owner, owner)
                rc, out, err = run(self.cmd, timeout=30)
                self.assertEqual(rc, 102)
                why = (b"owned by another user" if owner is not None
                       else b"writable by group or others")
                self.assertEqual(err, b"%s: %s, not updated\r\n" % (self.inst.encode(), why))
                self.assertTrue(out.endswith(result(102)), out)
                self.assertEqual(sorted(os.listdir(self.inst)), ["velto.ver", "veltoupd"])
                # The information display still works.
                rc, out, err = run(self.cmd[:-1], timeout=30)
                self.assertEqual((rc, err), (4, b""))
                os.chown(self.inst, os.geteuid(), os.getegid())
        os.chmod(self.inst, 0o755)
        rc, _, err = run(self.cmd)
        self.assertEqual((rc, err), (2, b""))

    def test_unknown_options_are_said_and_the_run_goes_on(self):
        cases = [(["-bogus"], b"unknown option '-bogus'\r\n"),
                 (["--update", "-x"], b"unknown option '--update'\r\nunknown option '-x'\r\n"),
                 (["-"], b"unknown option '-'\r\n"),
                 (["-updatenow"], b"")]  # begins with an option: that option
        for extra, err_want in cases:
            with self.subTest(extra):
                rc, out, err = run(self.cmd[:-1] + extra, timeout=30)
                self.assertEqual(err, err_want)
                self.assertEqual(rc, 2 if "-updatenow" in extra else 4)
