"""Signed packages in whole update runs: with velto.pub in the installation
every package the run installs needs a valid minisign signature beside it,
else 112 before anything changes; -no_signature lifts that; without
velto.pub nothing differs. Keys and signatures are made by minisign."""
import os
import shutil
import subprocess
import time
import unittest

from runlib import (BANNER, BASE_STEP, BROWSING, ENV_STEP, INC_STEP, SEARCHING,
                    base_module, environment, incremental, installation, rar, result,
                    scan_progress)
from signing import HAVE_MINISIGN, key_ids, make_key, sign
import syscall_faults
from vtest import TempDirTest, read, run, snapshot, write

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
BASE = base_module(510, b"base 510 " * 40)
INC = incremental(512, 510, b"inc 512 " * 30)


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class SignedUpdate(TempDirTest):

    def setUp(self):
        super().setUp()
        keys = self.path("keys")
        self.pub, self.sec = make_key(keys, "vendor")
        self.other_pub, self.other_sec = make_key(keys, "other")
        self.record = self.path("setup-ran")

    def setup_archive(self):
        script = ("#!/bin/sh\necho ran > '%s'\n" % self.record).encode()
        return rar([(b"setup.sh", script), (b"velto", b"new program\n")])

    def make(self, name, files, pubkey=True, legacy=False):
        """An installation below tmp/name with the mirror's packages signed."""
        root = self.path(name)
        os.makedirs(root)
        inst, mirror, cmd = installation(root, files, **INSTALLED)
        for package in files:
            sign(self.sec, mirror + package, legacy=legacy)
        if pubkey:
            shutil.copyfile(self.pub, inst + "velto.pub")
        return inst, mirror, cmd

    def head(self, mirror):
        return BANNER + SEARCHING + BROWSING + scan_progress(mirror)

    def test_signed_run_installs_and_prints_as_an_unsigned_one(self):
        files = {"mod_base.nup": BASE, "mod_inc.nup": INC}
        for legacy in (False, True):
            with self.subTest(legacy=legacy):
                name = "legacy" if legacy else "hashed"
                inst, mirror, cmd = self.make(name, files, legacy=legacy)
                plain_inst, plain_mirror, plain_cmd = self.make(name + "-plain", files,
                                                                pubkey=False)
                rc, out, err = run(cmd)
                self.assertEqual((rc, err), (2, b""))
                self.assertEqual(out, self.head(mirror) + BASE_STEP + INC_STEP + result(2))
                self.assertEqual(read(inst + "velto.000"), BASE.payload)
                self.assertEqual(read(inst + "veltoupd.000"), INC.payload)
                rc, plain_out, _ = run(plain_cmd)
                self.assertEqual(rc, 2)
                self.assertEqual(out.replace(mirror.encode(), b"M"),
                                 plain_out.replace(plain_mirror.encode(), b"M"))

    def test_unsigned_packages_give_112_and_change_nothing(self):
        def other_key(mirror):
            sign(self.other_sec, mirror + "mod_base.nup")

        def another_file(mirror):
            shutil.copyfile(mirror + "mod_inc.nup.minisig", mirror + "mod_base.nup.minisig")

        def damaged(mirror):
            lines = read(mirror + "mod_base.nup.minisig").split(b"\n")
            write(mirror + "mod_base.nup.minisig", b"\n".join(lines[:2]))

        def comment(mirror):
            lines = read(mirror + "mod_base.nup.minisig").split(b"\n")
            lines[2] = b"trusted comment: build 2147483647"
            write(mirror + "mod_base.nup.minisig", b"\n".join(lines))

        def package_changed(mirror):
            write(mirror + "mod_base.nup", read(mirror + "mod_base.nup") + b"\n")

        def fifo(mirror):
            os.unlink(mirror + "mod_base.nup.minisig")
            os.mkfifo(mirror + "mod_base.nup.minisig")

        # name, change to the signed mirror, the reason named with the key
        # that signed (when a signature was read) and the one expected
        v, o = self.pub, self.other_pub
        cases = [
            ("no signature", lambda m: os.unlink(m + "mod_base.nup.minisig"),
             b"signature file missing" + key_ids(None, v)),
            ("signed by another key", other_key,
             b"signed by a key not in the public-key file" + key_ids(o, v)),
            ("signature of another file", another_file,
             b"signature does not match the file" + key_ids(v, v)),
            ("damaged signature file", damaged, b"signature file damaged" + key_ids(None, v)),
            ("trusted comment changed", comment, b"trusted comment altered" + key_ids(v, v)),
            ("package changed after signing", package_changed,
             b"signature does not match the file" + key_ids(v, v)),
            ("signature file a FIFO", fifo, b"signature file unreadable" + key_ids(None, v)),
        ]
        files = {"mod_base.nup": BASE, "mod_inc.nup": INC}
        for i, (name, change, reason) in enumerate(cases):
            with self.subTest(name):
                inst, mirror, cmd = self.make("case%d" % i, files)
                change(mirror)
                before = snapshot(inst)
                rc, out, err = run(cmd, timeout=30)
                self.assertEqual((rc, err), (112, b""))
                # The good update is not installed either: the run stops
                # before its first step.
                self.assertEqual(out, self.head(mirror) + mirror.encode() + b"mod_base.nup: "
                                 + reason + b"\r\n" + result(112))
                self.assertEqual(snapshot(inst), before)

                rc, out, err = run(cmd + ["-no_signature"])
                self.assertEqual((rc, err), (2, b""))
                self.assertEqual(out, self.head(mirror) + BASE_STEP + INC_STEP + result(2))

    def test_a_forged_later_package_stops_the_run_before_its_first_step(self):
        """The incremental update is forged after signing: the base module,
        already read into its work file, is not installed, and its work
        file is gone."""
        files = {"mod_base.nup": BASE, "mod_inc.nup": INC}
        inst, mirror, cmd = self.make("later", files)
        write(mirror + "mod_inc.nup", read(mirror + "mod_inc.nup").replace(b"inc 512", b"inc 666"))
        before = snapshot(inst)
        rc, out, err = run(cmd, timeout=30)
        self.assertEqual((rc, err), (112, b""))
        self.assertEqual(out, self.head(mirror) + mirror.encode() + b"mod_inc.nup: "
                         b"signature does not match the file" + key_ids(self.pub, self.pub)
                         + b"\r\n" + result(112))
        self.assertEqual(snapshot(inst), before)

    def test_forged_environment_package_runs_no_setup_program(self):
        files = {"mod_base.nup": base_module(500, b"base 500"),
                 "velto_linux.nup": environment(1250, self.setup_archive(), setup="setup.sh")}
        inst, mirror, cmd = self.make("forged", files)
        sign(self.other_sec, mirror + "velto_linux.nup")
        before = snapshot(inst)
        rc, out, err = run(cmd)
        self.assertEqual((rc, err), (112, b""))
        self.assertEqual(out, self.head(mirror) + mirror.encode() + b"velto_linux.nup: "
                         b"signed by a key not in the public-key file"
                         + key_ids(self.other_pub, self.pub) + b"\r\n" + result(112))
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(snapshot(inst), before)

        rc, out, err = run(cmd + ["-no_signature"])
        self.assertEqual((rc, err), (2, b""))
        self.assertTrue(out.startswith(self.head(mirror) + ENV_STEP), out)
        self.assertEqual(read(self.record), b"ran\n")

    def test_signed_environment_package_is_installed(self):
        files = {"mod_base.nup": base_module(500, b"base 500"),
                 "velto_linux.nup": environment(1250, self.setup_archive(), setup="setup.sh")}
        inst, mirror, cmd = self.make("env", files)
        rc, out, err = run(cmd)
        self.assertEqual((rc, err), (2, b""))
        self.assertTrue(out.startswith(self.head(mirror) + ENV_STEP), out)
        self.assertTrue(out.endswith(result(2)), out)
        self.assertEqual(read(self.record), b"ran\n")

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_a_package_swapped_after_the_check_is_not_installed(self):
        """The run reads every planned package once, before its first step,
        checking it against its signature in that read, and each step
        installs from the descriptor that was read. Here the genuine, signed
        environment package is renamed away for a forged one (its genuine
        signature left beside it) once the run has begun the environment
        step: strace holds the step at its work directory until the swap is
        done. The forged package is never read, and the genuine one, no
        longer the mirror's since its name went to the forged one, counts as
        changed after its check (101): nothing is installed, and neither
        setup program runs."""
        files = {"mod_base.nup": base_module(500, b"base 500"),
                 "velto_linux.nup": environment(1250, self.setup_archive(), setup="setup.sh")}
        inst, mirror, cmd = self.make("swap", files)
        forged_record = self.path("forged-ran")
        forged = environment(1250, rar([(b"setup.sh", ("#!/bin/sh\necho ran > '%s'\n"
                                                       % forged_record).encode())]),
                             setup="setup.sh")
        _, forged_mirror, _ = self.make("forger", {"velto_linux.nup": forged}, pubkey=False)
        log = self.path("strace.log")
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        p = subprocess.Popen([syscall_faults.STRACE, "-qq", "-o", log, "-e", "trace=mkdirat",
                              "-e", "inject=mkdirat:delay_enter=3000000", "--"] + cmd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            limit = time.monotonic() + 60
            while b"mkdirat(" not in (read(log) if os.path.exists(log) else b""):
                self.assertLess(time.monotonic(), limit, "the environment step never began")
                self.assertIsNone(p.poll(), "the run ended before its environment step")
                time.sleep(0.02)
            os.rename(forged_mirror + "velto_linux.nup", mirror + "velto_linux.nup")
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertFalse(os.path.exists(forged_record), out)
        self.assertFalse(os.path.exists(self.record), out)
        self.assertEqual((p.returncode, err), (101, b""))
        self.assertTrue(out.startswith(self.head(mirror) + ENV_STEP), out)
        self.assertTrue(out.endswith(result(101)), out)

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_a_signed_run_reads_each_package_once(self):
        """The signature is checked in the very pass that checks and writes
        the payload: beside the plan's look at its first 64 KiB, every byte
        of a package the run installs is read once, the bytes after its
        payload included, on the Linux road and the portable one alike. The
        base module is larger than the reader's block and large enough to be
        hashed on a thread beside the reader, with bytes after its payload;
        the incremental update fits in one block."""
        files = {"mod_base.nup": base_module(510, os.urandom(9 << 20) + b"."),
                 "mod_inc.nup": INC}
        inst, mirror, cmd = self.make("once", files)
        with open(mirror + "mod_base.nup", "ab") as f:
            f.write(b"bytes after the payload")
        sign(self.sec, mirror + "mod_base.nup")
        rc, out, err, calls = syscall_faults.trace(cmd, ["read", "pread64"], children=False)
        self.assertEqual((rc, err), (2, b""), out)
        for name in files:
            with self.subTest(name):
                path = mirror + name
                size = os.path.getsize(path)
                self.assertEqual(syscall_faults.bytes_read(calls["read"] + calls["pread64"], path),
                                 size + min(size, 65536))
        self.assertEqual(read(inst + "velto.000"), files["mod_base.nup"].payload)

    def test_a_key_file_without_a_usable_key_refuses_every_installation(self):
        files = {"mod_base.nup": BASE}
        # name, how velto.pub is made unusable, the reason named
        cases = [
            ("empty", lambda p: write(p, b""), b"public-key file damaged"),
            ("a signature in place of a key",
             lambda p: shutil.copyfile(p.replace("inst/velto.pub", "mirror/mod_base.nup.minisig"),
                                       p), b"public-key file damaged"),
            ("a directory", lambda p: os.mkdir(p), b"public-key file unreadable"),
            ("a dangling link", lambda p: os.symlink(p + ".gone", p),
             b"public-key file unreadable"),
            ("a FIFO", os.mkfifo, b"public-key file unreadable"),
        ]
        for i, (name, spoil, reason) in enumerate(cases):
            with self.subTest(name):
                inst, mirror, cmd = self.make("keys%d" % i, files, pubkey=False)
                spoil(inst + "velto.pub")
                before = snapshot(inst)
                rc, out, err = run(cmd, timeout=30)
                self.assertEqual((rc, err), (112, b""))
                self.assertEqual(out, self.head(mirror) + inst.encode() + b"velto.pub: "
                                 + reason + b"\r\n" + result(112))
                self.assertEqual(snapshot(inst), before)
                rc, _, _ = run(cmd + ["-no_signature"])
                self.assertEqual(rc, 2)

    def test_a_rotated_key_counts_until_it_is_revoked(self):
        """velto.pub lists the vendor's old key and its new one: a package
        signed by either is installed. velto.revoked beside it, in the same
        format, withdraws a key even while velto.pub still lists it."""
        files = {"mod_base.nup": BASE}
        # what velto.revoked holds (None: no such file), exit status, the
        # line naming the package or the key file
        cases = [
            (None, 2, None),
            (read(self.pub), 2, None),  # the key that did not sign
            (read(self.other_pub), 112, b"%(mirror)smod_base.nup: signed by a revoked key"
             + key_ids(self.other_pub, self.pub)),
            (b"garbage\n", 112, b"%(inst)svelto.revoked: revoked-keys file damaged"),
            (read(self.pub) + read(self.other_pub), 112,
             b"%(inst)svelto.pub: every key of the public-key file is revoked"),
        ]
        for i, (revoked, status, line) in enumerate(cases):
            with self.subTest(i=i):
                inst, mirror, cmd = self.make("rotated%d" % i, files)
                write(inst + "velto.pub", read(self.pub) + read(self.other_pub))
                sign(self.other_sec, mirror + "mod_base.nup")
                if revoked is not None:
                    write(inst + "velto.revoked", revoked)
                before = snapshot(inst)
                rc, out, err = run(cmd)
                self.assertEqual((rc, err), (status, b""))
                if line is None:
                    self.assertEqual(out, self.head(mirror) + BASE_STEP + result(2))
                else:
                    text = line % {b"mirror": mirror.encode(), b"inst": inst.encode()}
                    self.assertEqual(out, self.head(mirror) + text + b"\r\n" + result(112))
                    self.assertEqual(snapshot(inst), before)

    def test_nothing_to_install_needs_no_key(self):
        inst, mirror, cmd = self.make("current", {"mod_base.nup": base_module(500, b"b")})
        write(inst + "velto.pub", b"damaged\n")
        rc, out, err = run(cmd)
        self.assertEqual((rc, out), (1, self.head(mirror) + result(1)))

    def test_without_velto_pub_and_for_the_display_nothing_changes(self):
        files = {"mod_base.nup": BASE, "mod_inc.nup": INC}
        plain = self.path("plain")
        os.makedirs(plain)
        plain_inst, plain_mirror, plain_cmd = installation(plain, files, **INSTALLED)
        rc, plain_display, _ = run(plain_cmd[:-1])
        self.assertEqual(rc, 4)
        # The information display ignores velto.pub and the signatures.
        inst, mirror, cmd = self.make("display", files)
        os.unlink(mirror + "mod_base.nup.minisig")
        rc, out, _ = run(cmd[:-1])
        self.assertEqual(rc, 4)
        self.assertEqual(out.replace(mirror.encode(), b"M").replace(inst.encode(), b"I"),
                         plain_display.replace(plain_mirror.encode(), b"M")
                         .replace(plain_inst.encode(), b"I"))
        # Signature files that would all fail, beside the packages of an
        # installation without velto.pub: the run is the unsigned one.
        inst, mirror, cmd = self.make("nokey", files, pubkey=False)
        for package in files:
            write(mirror + package + ".minisig", b"garbage\n")
        rc, out, _ = run(cmd)
        rc2, out2, _ = run(plain_cmd)
        self.assertEqual((rc, rc2), (2, 2))
        self.assertEqual(out.replace(mirror.encode(), b"M"),
                         out2.replace(plain_mirror.encode(), b"M"))

if __name__ == "__main__":
    unittest.main()
