"""Whole update runs of veltoupd -update on temporary installations."""
import fcntl
import os
import subprocess
import time

from runlib import (BANNER, BASE_STEP, BROWSING, ENV_STEP, ERASE, INC_STEP, SEARCHING,
                    base_module, environment, incremental, installation, rar, result,
                    scan_progress)
from vtest import TempDirTest, read, run, velto_ver, write

OLD_BASE = b"old base module\n"
OLD_INC = b"old incremental update\n"


class DatabaseSteps(TempDirTest):
    """Base module and incremental update, installed from the worked example:
    build 500 on base 500, environment 1.200; the mirror's base module 510 is
    made for environments 1.100 to 1.300."""

    INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)

    def make(self, files, **ver):
        inst, mirror, cmd = installation(self.tmp, files, **dict(self.INSTALLED, **ver))
        write(inst + "velto.000", OLD_BASE)
        write(inst + "veltoupd.000", OLD_INC)
        return inst, mirror, cmd

    def expect(self, mirror, steps, value):
        return BANNER + SEARCHING + BROWSING + scan_progress(mirror) + steps + result(value)

    def test_worked_example_full_and_minimal(self):
        # base 510, incremental 512 on it, environment 1.250 (no setup
        # program): full mode installs all three, the environment last since
        # 1.200 lies within the base module's range; -minimal leaves it.
        files = {
            "mod_base.nup": base_module(510, b"base 510" * 1000),
            "mod_inc.nup": incremental(512, 510, b"inc 512" * 100, version="5.12beta"),
            "velto_linux.nup": environment(1250, rar([(b"data1.dat", rar([(b"velto", b"new")]))]))}
        env = ENV_STEP + ERASE + b"data1.dat" + ERASE + ERASE + b"velto" + ERASE
        for extra, steps, app_build in (([], BASE_STEP + INC_STEP + env, 1250),
                                        (["-minimal"], BASE_STEP + INC_STEP, 1200)):
            with self.subTest(extra=extra):
                self.setUp()
                inst, mirror, cmd = self.make(files)
                rc, out, _ = run(cmd + extra)
                self.assertEqual(out, self.expect(mirror, steps, 2))
                self.assertEqual(rc, 2)
                self.assertEqual(read(inst + "velto.000"), b"base 510" * 1000)
                self.assertEqual(read(inst + "veltoupd.000"), b"inc 512" * 100)
                self.assertEqual(read(inst + "velto.ver"), velto_ver(
                    version="5.12beta", build=512, mod_build=510, app_build=app_build))
                self.assertEqual(os.path.exists(inst + "velto"), app_build == 1250)
                self.assertEqual(sorted(n for n in os.listdir(inst) if n != "velto"),
                                 ["velto.000", "velto.ver", "veltoupd", "veltoupd.000"])

    def test_failing_step_keeps_earlier_steps_and_live_files(self):
        cases = [
            # incremental update resting on another base module than the
            # mirror's: not attempted; the newer base module is installed
            # and recorded, and the run ends with 105, naming both
            ("inc on base 505", base_module(510, b"base 510"), incremental(512, 505, b"inc"),
             BASE_STEP, 105, b"base 510", OLD_INC,
             dict(version="v510", build=510, mod_build=510),
             b"mirror: incremental update v512 needs base module build 505, "
             b"the mirror holds 510\r\n"),
            # damaged base payload: nothing installed
            ("damaged base", base_module(510, b"base 510", crc=12345), None,
             BASE_STEP, 101, OLD_BASE, OLD_INC, {}, b""),
            # the incremental update alone, damaged
            ("damaged inc", None, incremental(512, 500, b"inc 512", crc=12345),
             INC_STEP, 101, OLD_BASE, OLD_INC, {}, b""),
        ]
        for name, base, inc, steps, value, live_base, live_inc, ver, said in cases:
            with self.subTest(name):
                self.setUp()
                files = {}
                if base:
                    files["mod_base.nup"] = base
                if inc:
                    files["mod_inc.nup"] = inc
                inst, mirror, cmd = self.make(files)
                rc, out, err = run(cmd)
                self.assertEqual(out, self.expect(mirror, steps, value))
                self.assertEqual((rc, err), (value, said))
                self.assertEqual(read(inst + "velto.000"), live_base)
                self.assertEqual(read(inst + "veltoupd.000"), live_inc)
                self.assertEqual(read(inst + "velto.ver"),
                                 velto_ver(**dict(self.INSTALLED, **ver)))
                self.assertFalse(os.path.exists(inst + "velto._00"))
                self.assertFalse(os.path.exists(inst + "veltoupd._00"))

    def test_incremental_update_on_a_base_the_mirror_lacks_never_lowers_the_database(self):
        # Installed 5.42 (build 542 on base 540); the mirror holds base 540
        # and the update 5.51, which rests on base 550. Installing base 540
        # first would lower the installation: nothing of the database is
        # installed, the run ends with 105 and says why. An environment
        # upgrade of its own still goes in.
        files = {"mod_base.nup": base_module(540, b"base 540"),
                 "mod_inc.nup": incremental(551, 550, b"inc 551", version="5.51")}
        said = (b"mirror: incremental update 5.51 needs base module build 550, "
                b"the mirror holds 540\r\n")
        env = ENV_STEP + ERASE + b"data1.dat" + ERASE + ERASE + b"velto" + ERASE
        archive = rar([(b"data1.dat", rar([(b"velto", b"new")]))])
        for with_env in (False, True):
            with self.subTest(environment=with_env):
                self.setUp()
                if with_env:
                    files["velto_linux.nup"] = environment(1250, archive)
                installed = dict(version="v542", build=542, mod_build=540)
                inst, mirror, cmd = self.make(files, **installed)
                os.utime(inst + "velto.ver", (1000000, 1000000))
                rc, out, err = run(cmd)
                self.assertEqual(out, self.expect(mirror, env if with_env else b"", 105))
                self.assertEqual((rc, err), (105, said))
                self.assertEqual(read(inst + "velto.000"), OLD_BASE)
                self.assertEqual(read(inst + "veltoupd.000"), OLD_INC)
                self.assertEqual(read(inst + "velto.ver"), velto_ver(**dict(
                    self.INSTALLED, app_build=1250 if with_env else 1200, **installed)))
                self.assertEqual(os.stat(inst + "velto.ver").st_mtime != 1000000, with_env)

    def test_nothing_newer_touches_nothing(self):
        inst, mirror, cmd = self.make({"mod_base.nup": base_module(500, b"same")})
        os.utime(inst + "velto.ver", (1000000, 1000000))
        rc, out, _ = run(cmd)
        self.assertEqual(out, self.expect(mirror, b"", 1))
        self.assertEqual(rc, 1)
        self.assertEqual(os.stat(inst + "velto.ver").st_mtime, 1000000)
        self.assertEqual(sorted(os.listdir(inst)),
                         ["velto.000", "velto.ver", "veltoupd", "veltoupd.000"])

    def test_stale_work_file_and_planted_link_are_replaced(self):
        inst, mirror, cmd = self.make({"mod_base.nup": base_module(510, b"new base")})
        outside = self.path("outside")
        write(outside, b"not to be written")
        write(inst + "veltoupd._00", b"stale" * 1000)
        os.symlink(outside, inst + "velto._00")
        rc, _, _ = run(cmd)
        self.assertEqual(rc, 2)
        self.assertEqual(read(inst + "velto.000"), b"new base")
        self.assertEqual(read(outside), b"not to be written")
        self.assertFalse(os.path.lexists(inst + "velto._00"))

    def test_live_file_that_cannot_be_replaced_gives_107(self):
        inst, mirror, cmd = self.make({"mod_base.nup": base_module(510, b"new base")})
        os.remove(inst + "velto.000")
        write(inst + "velto.000/keep", b"a directory in the way")
        rc, out, _ = run(cmd)
        self.assertEqual(out, self.expect(mirror, BASE_STEP, 107))
        self.assertEqual(rc, 107)
        self.assertEqual(read(inst + "velto.000/keep"), b"a directory in the way")
        self.assertFalse(os.path.exists(inst + "velto._00"))
        self.assertEqual(read(inst + "velto.ver"), velto_ver(**self.INSTALLED))


class TwoRuns(TempDirTest):

    def test_second_run_waits_for_the_lock_and_leaves_no_lock_file(self):
        inst, mirror, cmd = installation(
            self.tmp, {"mod_base.nup": base_module(510, b"new base")},
            version="v500", build=500, mod_build=500, app_build=1200)
        lock = inst + ".veltoupd.lock"
        holder = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.5)
            self.assertIsNone(p.poll(), "the run did not wait for the lock")
            self.assertFalse(os.path.exists(inst + "velto.000"))
        finally:
            os.close(holder)
        out, err = p.communicate(timeout=60)
        self.assertEqual(err, b"waiting for %s: another update run holds it\r\n" % lock.encode())
        self.assertEqual(p.returncode, 2)
        self.assertEqual(read(inst + "velto.000"), b"new base")
        self.assertEqual(sorted(os.listdir(inst)), ["velto.000", "velto.ver", "veltoupd"])
