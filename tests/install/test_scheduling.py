"""The update script's schedulers: FreeBSD's daily periodic(8) script run
against a stand-in update script, the systemd service and timer checked by
systemd-analyze, and where cmake --install puts the periodic script."""
import os
import shutil
import stat

from vtest import BIN, SOURCE, TempDirTest, read, run, write

PERIODIC = os.path.join(SOURCE, "contrib", "periodic", "480.velto-update")
SYSTEMD = os.path.join(SOURCE, "contrib", "systemd")
PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")

# Exits with the status in the file "status" beside it, after a line on
# each stream; its arguments go to the file "args".
UPDATE = """#!/bin/sh
here=$(dirname "$0")
printf '%s\\n' "$@" >"$here/args"
echo "update progress"
echo "update: the reason" >&2
exit "$(cat "$here/status")"
"""


class Periodic(TempDirTest):

    def setUp(self):
        super().setUp()
        self.inst = self.path("velto")
        write(os.path.join(self.inst, "update"), UPDATE, mode=0o755)

    def periodic(self, enable, status, directory=None, flags=None, shell_prefix=None):
        """Run the periodic script; with shell_prefix, in a shell that first
        runs that text (defining what periodic.conf defines)."""
        write(os.path.join(self.inst, "status"), str(status))
        env = {k: v for k, v in os.environ.items() if not k.startswith("daily_")}
        if enable is not None:
            env["daily_velto_update_enable"] = enable
        if flags is not None:
            env["daily_velto_update_flags"] = flags
        env["daily_velto_update_dir"] = directory or self.inst
        if shell_prefix:
            return run(["sh", "-c", shell_prefix + '\n. "$0"', PERIODIC], cwd=self.tmp, env=env)
        return run([PERIODIC], cwd=self.tmp, env=env)

    def test_report_and_return_code(self):
        if os.path.exists("/etc/defaults/periodic.conf"):
            self.skipTest("a FreeBSD host: its periodic.conf would decide")
        said = b"update progress\nupdate: the reason\n"
        head = b"\nUpdating VELTO in " + self.inst.encode() + b":\n"
        # (enable, the update script's status) -> (periodic's code, report)
        cases = [
            ((None, 0), (0, b"")),
            (("NO", 0), (0, b"")),
            (("YES", 0), (1, head + said + b"VELTO was updated.\n")),
            (("yes", 1), (0, head + said + b"Nothing new.\n")),
            # Behind the mirror and a database too old are errors, which the
            # daily report shows by default (2 would be hidden by
            # daily_show_badconfig="NO").
            (("YES", 4), (3, head + said +
                          b"A newer version is in the mirror but was not installed.\n")),
            (("YES", 122), (3, head + said + b"The installed virus database is too old.\n")),
            (("YES", 109), (3, head + said + b"The update failed (exit status 109).\n")),
            (("YES", 120), (3, head + said + b"The update failed (exit status 120).\n")),
        ]
        for (enable, status), (code, report) in cases:
            with self.subTest(enable=enable, status=status):
                rc, out, err = self.periodic(enable, status)
                self.assertEqual((rc, out, err), (code, report, b""))
        # The directory may be given with its "/".
        rc, out, _ = self.periodic("YES", 0, self.inst + "/")
        self.assertEqual(rc, 1, out)
        # The flags reach the script; FreeBSD's anticongestion, where
        # periodic.conf defines it, waits before the script runs.
        rc, out, _ = self.periodic("YES", 1, flags="-m 14 -d 0")
        self.assertEqual((rc, read(os.path.join(self.inst, "args"))), (0, b"-m\n14\n-d\n0\n"))
        calls = self.path("calls")
        os.remove(os.path.join(self.inst, "args"))
        rc, out, _ = self.periodic("YES", 1, shell_prefix=(
            'anticongestion() { [ -e %s/args ] && echo after >>%s || echo before >>%s; }'
            % (self.inst, calls, calls)))
        self.assertEqual((rc, read(calls)), (0, b"before\n"), out)
        self.assertEqual(read(os.path.join(self.inst, "args")), b"\n")  # no flags
        # An installation without its script is an error of the report.
        os.remove(os.path.join(self.inst, "update"))
        rc, out, _ = self.periodic("YES", 0)
        self.assertEqual(rc, 3, out)
        self.assertTrue(out.endswith(b"The update failed (exit status 127).\n"), out)

    def test_cmake_install_places_it(self):
        env = dict(os.environ, DESTDIR=self.path("stage"))
        rc, _, err = run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/usr/local"],
                         env=env)
        self.assertEqual(rc, 0, err)
        placed = self.path("stage", "usr", "local", "etc", "periodic", "daily",
                           "480.velto-update")
        self.assertEqual(read(placed), read(PERIODIC))
        self.assertEqual(stat.S_IMODE(os.stat(placed).st_mode), 0o755)


class SystemdUnits(TempDirTest):

    def test_cmake_installs_them_on_request(self):
        env = dict(os.environ, DESTDIR=self.path("stage"))
        units = self.path("stage", "usr", "local", "lib", "systemd", "system")
        rc, _, err = run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/usr/local"],
                         env=env)
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(units))  # not by default: FreeBSD has no systemd
        rc, _, err = run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/usr/local",
                          "--component", "systemd"], env=env)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(units)), ["velto-update.service", "velto-update.timer"])
        for name in os.listdir(units):
            self.assertEqual(read(os.path.join(units, name)), read(os.path.join(SYSTEMD, name)))

    def test_units_pass_systemd_analyze(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        if not os.path.isdir(PACKAGE):
            self.skipTest("sample package not built")
        # The service starts the update script of the default installation;
        # verify wants that program to exist, so the copy checked here names
        # a real installation's script instead (nothing else differs).
        service = read(os.path.join(SYSTEMD, "velto-update.service")).decode()
        self.assertIn("\nExecStart=/usr/local/velto/update\n", service)
        inst = self.path("velto")
        rc, out, _ = run(["./install"], cwd=PACKAGE, stdin=inst.encode() + b"\n")
        self.assertEqual(rc, 0, out)
        units = self.path("units")
        write(os.path.join(units, "velto-update.service"),
              service.replace("ExecStart=/usr/local/velto/update",
                              "ExecStart=" + inst + "/update"))
        shutil.copy(os.path.join(SYSTEMD, "velto-update.timer"), units)
        rc, out, err = run(["systemd-analyze", "verify", "--man=no",
                            os.path.join(units, "velto-update.service"),
                            os.path.join(units, "velto-update.timer")])
        self.assertEqual((rc, out, err), (0, b"", b""))
        timer = read(os.path.join(units, "velto-update.timer")).decode()
        self.assertIn("\nPersistent=true\n", timer)
        self.assertIn("\nWantedBy=timers.target\n", timer)
        # "nothing new" is not a failed unit.
        self.assertIn("\nSuccessExitStatus=1\n", service)
