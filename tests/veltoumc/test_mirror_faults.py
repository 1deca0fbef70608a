"""A mirror run with each of its file calls failing in turn, and on full and
read-only file systems. The mirror holds older copies of three packages and
their true index; the vendor offers newer ones. Whatever fails, every
package in the mirror is whole (the old copy or the new one), admin.ver is
the old one or true to the mirror (never cut, emptied or missing a package),
a run that says 0 left everything new and true, a failure is said on
standard error, and the next clean run ends with everything new and true
and nothing of the failed run left in the mirror."""
import os
import re
import shutil
import sys
import tempfile
import unittest

import syscall_faults
from signing import HAVE_MINISIGN, make_key, sign
from test_mirror import INC_WITHOUT_BASE, PACKAGES
from test_mirror_index import MirrorIndexTest, index_is_true, write_true_index
from vtest import read, run, write

# The calls of a mirror run that are made to fail, each with an error it
# can really meet; a failing rename also as EXDEV, which sends the move
# through a copy beside its destination.
FAULTS = [
    ("openat", "EACCES"),
    ("read", "EIO"),
    ("write", "ENOSPC"),
    ("rename", "EIO"),
    ("rename", "EXDEV"),
    ("fsync", "EIO"),
    ("close", "EIO"),
    ("unlink", "EPERM"),
]

# The calls at which a run is killed (SIGKILL as it makes the call): every
# step that changes a file.
KILLS = ["openat", "write", "fsync", "rename", "unlink"]

# Files a run leaves in the mirror only while it replaces one.
TEMPORARY = re.compile(r"^\..*\.[A-Za-z0-9]{6}$")


class FaultRuns(MirrorIndexTest):
    """What the fault tables share: checking the mirror after a failed run
    and after the next clean one."""

    def tmp_files(self):
        return {f for f in os.listdir(tempfile.gettempdir()) if re.match(r"veltoumc\d+", f)}

    def remove_tmp_files_since(self, before):
        # A failed run's own temporary files are the temporary directory's
        # sweep's business, not the mirror's.
        for name in self.tmp_files() - before:
            try:
                os.unlink(os.path.join(tempfile.gettempdir(), name))
            except FileNotFoundError:
                pass

    def check_after_fault(self, what, rc, err, old_index):
        for key, name in self.NAMES.items():
            self.assertIn(self.mirror_file(name), (self.old[key], self.new(key)),
                          "%s: %s is neither the old nor the new copy" % (what, name))
        index = self.mirror_file("admin.ver")
        self.assertTrue(index == old_index or index_is_true(self.mirror),
                        "%s: admin.ver is neither the old one nor true:\n%s" % (what, index))
        # The lock file stays when its removal fails; the next run takes it.
        others = set(os.listdir(self.mirror)) - set(self.NAMES.values()) - {"admin.ver",
                                                                             ".veltoumc.lock"}
        self.assertTrue(all(TEMPORARY.match(f) for f in others), (what, others))
        if rc == 0:
            self.assertEqual(others, set(), what)
            self.assert_mirror_new()
        elif rc != -9:
            self.assertEqual(rc, 1, what)
            self.assertNotEqual(err, b"", "%s: status 1 without a word" % what)

    def check_clean_run(self, what):
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""), "%s: the next run: %r" % (what, out))
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         sorted(list(self.NAMES.values()) + ["admin.ver"]), what)
        self.assert_mirror_new()


class MirrorFaults(FaultRuns):
    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_every_file_call_failing_in_turn(self):
        self.serve("--max-requests", "100000")
        syscalls = sorted({s for s, _ in FAULTS})
        rc, _, err, calls = syscall_faults.trace(self.args(), syscalls)
        self.assertEqual((rc, err), (0, b""))
        self.assert_mirror_new()
        before = self.tmp_files()
        tried = 0
        for syscall, error in FAULTS:
            for nth, line in self.ours(calls[syscall]):
                what = "%s #%d %s: %s" % (error, nth, syscall, line[:120])
                with self.subTest(what):
                    old_index = self.put({})
                    rc, out, err, failed = syscall_faults.inject(self.args(), syscall, nth,
                                                                 error)
                    tried += 1
                    self.check_after_fault(what, rc, err, old_index)
                    self.check_clean_run(what)
                self.remove_tmp_files_since(before)
        self.assertGreater(tried, 50)

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_killed_at_every_step(self):
        self.serve("--max-requests", "100000")
        # Counted as kill_at counts them: the program's main thread only (the
        # threads that check packages make none of these calls themselves,
        # but a sanitizer's runtime may, on their behalf).
        rc, _, err, calls = syscall_faults.trace(self.args(), KILLS, children=False)
        self.assertEqual((rc, err), (0, b""))
        before = self.tmp_files()
        for syscall in KILLS:
            for nth, line in self.ours(calls[syscall]):
                what = "killed at %s #%d: %s" % (syscall, nth, line[:120])
                with self.subTest(what):
                    old_index = self.put({})
                    rc, out, err, hit = syscall_faults.kill_at(self.args(), syscall, nth)
                    self.assertIsNotNone(hit, what)
                    self.assertEqual(rc, -9, what)
                    self.check_after_fault(what, rc, err, old_index)
                    self.check_clean_run(what)
                self.remove_tmp_files_since(before)


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class SignedPairFaults(FaultRuns):
    """With -k: the mirror's copies and the vendor's packages are signed, and
    whatever call fails while the base module and its signature are fetched
    and moved, a package in the mirror lies beside its own signature or
    beside none, never beside one that does not match it."""

    def setUp(self):
        super().setUp()
        self.pub, secret = make_key(self.path("keys"), "vendor")
        self.sigs = {}  # package bytes -> the signature's bytes
        for key, (rel, _, _) in PACKAGES.items():
            path = os.path.join(self.root, rel)
            self.sigs[read(path)] = read(sign(secret, path))
        for key, data in self.old.items():
            path = self.path("old", self.NAMES[key])
            self.sigs[data] = read(sign(secret, path))
        self.put({})

    def put(self, copies):
        index = super().put(copies)
        for name in self.NAMES.values() if hasattr(self, "sigs") else ():
            write(os.path.join(self.mirror, name + ".minisig"), self.sigs[self.mirror_file(name)])
        return index

    def signed_args(self):
        return self.args("-k", self.pub)

    def check_pairs(self, what):
        for name in self.NAMES.values():
            sig = os.path.join(self.mirror, name + ".minisig")
            if os.path.exists(sig):
                self.assertEqual(read(sig), self.sigs[self.mirror_file(name)],
                                 "%s: %s lies beside another package's signature" % (what, name))

    def check_clean_signed_run(self, what):
        rc, out, err = run(self.signed_args())
        self.assertEqual((rc, err), (0, b""), "%s: the next run: %r" % (what, out))
        self.assert_mirror_new()
        self.check_pairs(what)
        self.assertEqual(sorted(os.listdir(self.mirror)), sorted(
            ["admin.ver"] + [n + s for n in self.NAMES.values() for s in ("", ".minisig")]),
            what)

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_every_call_on_the_base_module_pair_failing_in_turn(self):
        self.serve("--max-requests", "100000")
        syscalls = sorted({s for s, _ in FAULTS})
        # The program's own thread only, so that each ordinal names the same
        # call in every run (the threads that check packages only read).
        rc, _, err, calls = syscall_faults.trace(self.signed_args(), syscalls, children=False)
        self.assertEqual((rc, err), (0, b""))
        self.check_pairs("traced run")
        directory = "<%s>" % self.mirror
        before = self.tmp_files()
        tried = 0
        counts = {}
        for syscall, error in FAULTS:
            for nth, line in self.ours(calls[syscall]):
                # The base module's files and the flushes of the mirror
                # directory that make each move durable.
                if "mod_base.nup" not in line and "_base.tmp" not in line and \
                        directory not in line:
                    continue
                what = "%s #%d %s: %s" % (error, nth, syscall, line[:120])
                with self.subTest(what):
                    self.put({})
                    rc, out, err, failed = syscall_faults.inject(self.signed_args(), syscall,
                                                                 nth, error, children=False)
                    tried += 1
                    self.check_pairs(what)
                    if rc != 0:
                        self.assertEqual(rc, 1, what)
                        self.assertNotEqual(err, b"", "%s: status 1 without a word" % what)
                    self.check_clean_signed_run(what)
                self.remove_tmp_files_since(before)
                counts[syscall, error] = counts.get((syscall, error), 0) + 1
        self.assertGreater(tried, 10)
        sys.stderr.write("faults tried on the base module's pair: %d (%s)\n" % (
            tried, ", ".join("%s %s %d" % (s, e, n) for (s, e), n in counts.items())))


class SmallFileSystems(MirrorIndexTest):
    """The mirror on a file system of its own (root only): too small for the
    new packages, or read-only."""

    def mount(self, size, *options):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a file system needs root")
        point = tempfile.mkdtemp(prefix="velto-fs-")
        self.addCleanup(os.rmdir, point)
        rc, _, err = run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", point])
        if rc != 0:
            self.skipTest("cannot mount a tmpfs: " + err.decode(errors="replace").strip())
        self.addCleanup(run, ["umount", point])
        return point

    def move_mirror_to(self, point):
        for name in os.listdir(self.mirror):
            shutil.copy(os.path.join(self.mirror, name), point)
        shutil.rmtree(self.mirror)
        self.mirror = point

    def test_full_disk_keeps_every_old_copy_and_the_index(self):
        self.serve()
        self.move_mirror_to(self.mount("64k"))
        old_index = self.mirror_file("admin.ver")
        # Fill the rest of the file system, so no new copy fits.
        fd = os.open(os.path.join(self.mirror, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        rc, out, err = run(self.args())
        self.assertEqual(rc, 1)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 3, err)
        # The incremental update is not even tried: its base module did not
        # get in.
        self.assertEqual(lines[1] + "\n", INC_WITHOUT_BASE.decode())
        for line, tmp in zip(lines[::2], ("base", "nup000")):
            self.assertRegex(line, r"^error: cannot rename '[^']*/veltoumc\d+_%s\.tmp' to "
                                   r"'%s/\w+\.nup': No space left on device$" % (tmp, self.mirror))
        for key, name in self.NAMES.items():
            self.assertEqual(self.mirror_file(name), self.old[key], name)
        self.assertEqual(self.mirror_file("admin.ver"), old_index)
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         sorted(list(self.NAMES.values()) + ["admin.ver", "filler"]))
        # Room again: the next run ends right.
        os.unlink(os.path.join(self.mirror, "filler"))
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        self.assert_mirror_new()

    def test_read_only_mirror_fails_with_the_reason(self):
        self.serve()
        self.move_mirror_to(self.mount("1m"))
        old_index = self.mirror_file("admin.ver")
        rc, _, err = run(["mount", "-o", "remount,ro", self.mirror])
        if rc != 0:
            self.skipTest("cannot remount read-only: " + err.decode(errors="replace").strip())
        rc, out, err = run(self.args())
        self.assertEqual(rc, 1)
        # Every download still says ok, as before; each move says why it
        # failed, and the index is kept.
        self.assertEqual(out.count(b"ok                     \n"), 3, out)
        lines = err.decode().splitlines()
        for tmp in ("base", "nup000"):
            self.assertTrue(any(re.match(r"^error: cannot rename '[^']*/veltoumc\d+_%s\.tmp' to "
                                         r"'%s/\w+\.nup': Read-only file system$"
                                         % (tmp, self.mirror), line) for line in lines), err)
        # The incremental update is not tried: its base module did not get in.
        self.assertIn(INC_WITHOUT_BASE.decode().rstrip("\n"), lines)
        # Nothing moved, so the index is still true and is left alone.
        self.assertFalse([line for line in lines if "admin.ver" in line], err)
        for key, name in self.NAMES.items():
            self.assertEqual(self.mirror_file(name), self.old[key], name)
        self.assertEqual(self.mirror_file("admin.ver"), old_index)
        run(["mount", "-o", "remount,rw", self.mirror])
        rc, out, err = run(self.args())
        self.assertEqual((rc, err), (0, b""))
        self.assert_mirror_new()


if __name__ == "__main__":
    unittest.main()
