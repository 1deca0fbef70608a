"""The installation's lock file: only its owner can hold it, a held lock is
waited for with a message and a time limit, and nothing else stops a run."""
import fcntl
import os
import subprocess
import time

from runlib import base_module, installation, result
from vtest import TempDirTest, read, run, velto_ver

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
NOBODY = 65534


class Lock(TempDirTest):

    def setUp(self):
        super().setUp()
        self.inst, self.mirror, self.cmd = installation(
            self.tmp, {"mod_base.nup": base_module(510, b"new base")}, **INSTALLED)
        self.lock = self.inst + ".veltoupd.lock"

    def assertUntouched(self):
        self.assertFalse(os.path.exists(self.inst + "velto.000"))
        self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**INSTALLED))

    def test_planted_lock_files_are_refused_with_109(self):
        victim = self.path("victim")

        def link():
            with open(victim, "wb"):
                pass
            os.symlink(victim, self.lock)

        def foreign():
            with open(self.lock, "wb"):
                pass
            os.chown(self.lock, NOBODY, NOBODY)

        def hard_link():
            with open(victim, "wb"):
                pass
            os.link(victim, self.lock)

        cases = [("link", link, False), ("directory", lambda: os.mkdir(self.lock), False),
                 ("fifo", lambda: os.mkfifo(self.lock), False),
                 ("hard link", hard_link, False), ("another user's file", foreign, True)]
        for name, plant, needs_root in cases:
            with self.subTest(name):
                if needs_root and os.geteuid() != 0:
                    self.skipTest("needs root to give a file to another user")
                self.setUp()
                victim = self.path("victim")
                plant()
                rc, out, err = run(self.cmd, timeout=30)
                self.assertEqual(rc, 109)
                self.assertTrue(out.endswith(result(109)), out)
                self.assertEqual(err, b"%s: not a regular file of this user, refused\r\n"
                                 % self.lock.encode())
                self.assertUntouched()
                self.assertTrue(os.path.lexists(self.lock), "the planted file is left")
                if os.path.lexists(victim):
                    self.assertEqual(os.path.getsize(victim), 0)

    def test_held_lock_times_out_with_its_message(self):
        holder = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        env = dict(os.environ, VELTO_LOCK_TIMEOUT="1")
        t = time.monotonic()
        rc, out, err = run(self.cmd, env=env, timeout=30)
        self.assertLess(time.monotonic() - t, 10)
        self.assertEqual(rc, 109)
        self.assertEqual(err, b"waiting for %s: another update run holds it\r\n"
                              b"%s: still held after 1 seconds, giving up\r\n"
                         % (self.lock.encode(), self.lock.encode()))
        self.assertUntouched()
        self.assertTrue(os.path.exists(self.lock), "the holder's file is left")

    def test_unprivileged_lock_on_the_directory_does_not_stop_the_run(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to start a process as another user")
        # Any user can open the directory and hold a lock on it for ever;
        # the other user must be able to reach it.
        self.inst, self.mirror, self.cmd = installation(
            self.tmp_reachable_by(NOBODY), {"mod_base.nup": base_module(510, b"new base")},
            **INSTALLED)
        self.lock = self.inst + ".veltoupd.lock"
        hold = ("import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "time.sleep(60)\n")
        # A Python the other user can run (the tests' own may live below
        # root's home).
        python = next((p for p in ("/usr/bin/python3", "/usr/local/bin/python3")
                       if os.access(p, os.X_OK)), None)
        if not python:
            self.skipTest("no system python3 for the other user")
        holder = subprocess.Popen([python, "-c", hold, self.inst], user=NOBODY,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(holder.stderr.close)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        if holder.stdout.readline() != b"held\n":
            self.fail("the other user's lock holder ended: %r" % holder.stderr.read())
        rc, out, err = run(self.cmd, timeout=30)
        self.assertEqual((rc, err), (2, b""))
        self.assertTrue(out.endswith(result(2)))
        self.assertEqual(read(self.inst + "velto.000"), b"new base")
        self.assertFalse(os.path.lexists(self.lock), "the lock file is removed at the end")
