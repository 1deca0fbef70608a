"""A first installation when the system fails it: every write, read, open,
rename, fsync, close and unlink of the installer made to fail in turn
(strace), a kill at each of them, and a power loss at each step that
publishes or flushes a file (a loop-mounted ext4 shut down without its
journal's last writes). Each file is there whole or not at all, the mirror
is seeded whole or holds only copies of some of its files and no index (so
that the next run seeds it), a run that did not finish never exits 0, and
the next clean run ends where a clean one does."""
import fcntl
import os
import shutil
import struct
import subprocess

from faults import HAVE_STRACE, run_with_kill
from test_install_faults import FaultTable, package, snapshot, temp_files

INDEX = "mirror/admin.ver"
# ioctl(FS_IOC_SHUTDOWN) with FS_GOING_FLAGS_NOLOGFLUSH: the file system
# stops at once, as at a power loss, and what its journal had not yet
# committed is lost.
FS_IOC_SHUTDOWN = 0x8004587D
FS_GOING_FLAGS_NOLOGFLUSH = 2
# Where a power loss is made to strike: before each call that publishes,
# removes or flushes a file, and after the run.
CUTS = ["rename", "renameat", "fsync", "unlink", "unlinkat", "mkdir"]


def check_whole_or_absent(test, state, reference, what):
    """Every file of state (temporary ones aside) as in reference; the
    mirror seeded whole, or without its index and holding copies only."""
    for name, value in state.items():
        if name not in temp_files(state):
            test.assertEqual(value, reference.get(name), f"{what}: {name}")
    mirror = sorted(n for n in reference if n.startswith("mirror/"))
    seeded = sorted(n for n in state if n.startswith("mirror/") and n not in temp_files(state))
    if INDEX in seeded:
        test.assertEqual(seeded, mirror, f"{what}: an index without every file it names")


class InstallFresh(FaultTable):
    """A first installation, from nothing."""

    def setUp(self):
        super().setUp()
        self.pkg = self.make_package("pkg", package("2.0", applied=2))
        self.inst = self.path("inst")

    def restore(self):
        shutil.rmtree(self.inst, ignore_errors=True)

    def test_every_fault_of_every_call(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        mirror = sorted(n for n in reference if n.startswith("mirror/"))
        self.assertEqual(len(mirror), 5)

        def check(state, rc, what, may_leave_temp):
            for name, value in state.items():
                if may_leave_temp and name in temp_files(state):
                    continue
                self.assertEqual(value, reference.get(name), f"{what}: {name}")
            seeded = sorted(n for n in state if n.startswith("mirror/"))
            self.assertIn(seeded, ([], mirror), what)

        tried = self.every_fault(reference, check)
        print(f"\n{tried} faults tried", end=" ")

    def test_killed_at_every_call(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        tried = self.every_kill(
            reference, ["write", "read", "openat", "rename", "fsync", "close", "unlink", "mkdir"],
            lambda state, what: check_whole_or_absent(self, state, reference, what))
        print(f"\n{tried} kills", end=" ")

    def test_named_faults_and_their_messages(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        # A seeding that fails half way is taken back: the mirror stays
        # empty, and the next run seeds it whole.
        reference = self.clean_result()
        rc, out = self.fault_on(["write"], "ENOSPC", "/mirror/.mod_inc.nup.minisig.")
        self.assertEqual(rc, 2, out)
        self.assertIn(b"Copying new files into mirror directory... \nmirror/mod_inc.nup.minisig - "
                      b"unable to write data to '" + self.inst.encode() + b"/mirror/mod_inc.nup."
                      b"minisig' (disk full?)\nError occured during copying update files\n", out)
        self.assertEqual(os.listdir(os.path.join(self.inst, "mirror")), [])
        rc, out, _ = self.install()
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Copying new files into mirror directory... ok\n", out)
        self.assertEqual(snapshot(self.inst), reference)


class PowerLoss(FaultTable):
    """A first installation onto an ext4 file system on a loop device, cut
    by a power loss (FS_IOC_SHUTDOWN without flushing the journal) as the
    installer makes each call of CUTS, and after it ended; the file system
    is then mounted again and inspected. Needs root."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a loop device needs root")
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        if not shutil.which("mkfs.ext4"):
            self.skipTest("mkfs.ext4 not installed")
        self.image = self.path("disk.img")
        self.disk = self.path("disk")
        os.mkdir(self.disk)
        with open(self.image, "wb") as f:
            f.truncate(32 << 20)
        p = subprocess.run(["mkfs.ext4", "-q", "-F", self.image], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.skipTest("mkfs.ext4 failed: " + p.stdout.decode(errors="replace"))
        why = self.mount()
        if why:
            self.skipTest("cannot mount an ext4 image on a loop device here: " + why)
        self.addCleanup(self.umount)
        self.pkg = self.make_package("pkg", package("2.0", applied=2))
        self.inst = os.path.join(self.disk, "inst")

    def mount(self):
        """Mount the image. Returns None, or why it could not be."""
        p = subprocess.run(["mount", "-o", "loop", self.image, self.disk],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return None if p.returncode == 0 else p.stdout.decode(errors="replace").strip()

    def umount(self):
        subprocess.run(["umount", self.disk], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def power_loss(self):
        """Stop the file system as a power loss would, then mount it again."""
        fd = os.open(self.disk, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", FS_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)
        self.umount()
        why = self.mount()
        self.assertIsNone(why, "the file system cannot be mounted after the power loss")

    def restore(self):
        shutil.rmtree(self.inst, ignore_errors=True)
        os.sync()

    def test_power_loss_at_every_step(self):
        reference = self.clean_result()
        self.restore()
        calls = self.trace(CUTS)
        cuts = [(name, nth) for name in CUTS
                for nth in range(1, sum(1 for n, _ in calls if n == name) + 1)]
        for name, nth in cuts + [(None, None)]:
            what = f"power lost at {name} #{nth}" if name else "power lost after the run"
            with self.subTest(cut=what):
                self.restore()
                if name:
                    rc, _, _ = run_with_kill(self.command(), name, nth, cwd=self.tmp,
                                             stdin=self.answer())
                    self.assertIn(rc, (-9, 128 + 9), what)
                else:
                    rc, out, _ = self.install()
                    self.assertEqual(rc, 0, out)
                self.power_loss()
                state = snapshot(self.inst) if os.path.isdir(self.inst) else {}
                check_whole_or_absent(self, state, reference, what)
                rc, out, _ = self.install()
                self.assertEqual(rc, 0, f"{what}, then a clean run: " +
                                 out.decode(errors="replace"))
                self.assertEqual(snapshot(self.inst), reference, what)
        print(f"\n{len(cuts) + 1} power losses", end=" ")
