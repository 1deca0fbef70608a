"""A first installation cut by a power loss: the installation on an ext4
file system in a loop-mounted image, which is shut down without its
journal's last writes (FS_IOC_SHUTDOWN) as the installer makes each call
that publishes, removes or flushes a file, and after the run; mounted
again, each file is there whole or not at all, the mirror is seeded whole
or holds only copies of some of its files and no index, and the next
clean run ends where a clean one does. Needs root."""
import fcntl
import os
import shutil
import struct
import subprocess

from faults import HAVE_STRACE, run_with_kill
from test_install_faults import FaultTable, package, snapshot
from test_install_fresh_faults import check_whole_or_absent

# ioctl(FS_IOC_SHUTDOWN) with FS_GOING_FLAGS_NOLOGFLUSH: the file system
# stops at once, as at a power loss, and what its journal had not yet
# committed is lost.
FS_IOC_SHUTDOWN = 0x8004587D
FS_GOING_FLAGS_NOLOGFLUSH = 2
# Where a power loss is made to strike: before each call that publishes,
# removes or flushes a file, and after the run.
CUTS = ["rename", "renameat", "fsync", "unlink", "unlinkat", "mkdir"]


def run_text(args):
    """Run args; returns the CompletedProcess, standard error in stdout, as text."""
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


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
        p = run_text(["mkfs.ext4", "-q", "-F", self.image])
        if p.returncode != 0:
            self.skipTest("mkfs.ext4 failed: " + p.stdout)
        why = self.mount()
        if why:
            self.skipTest("cannot mount an ext4 image on a loop device here: " + why)
        self.addCleanup(self.umount)
        self.pkg = self.make_package("pkg", package("2.0", applied=2))
        self.inst = os.path.join(self.disk, "inst")

    def mount(self):
        """Mount the image on a new loop device of its own. A mount copied
        into another mount namespace (a test of another suite entering a
        network namespace, say) keeps the file system that was stopped
        alive after it is unmounted here; on the same device the next mount
        would get that one again. Returns None, or why it could not be."""
        p = run_text(["losetup", "--find", "--show", self.image])
        if p.returncode != 0:
            return "no loop device: " + p.stdout.strip()
        self.device = p.stdout.strip()
        p = run_text(["mount", "-t", "ext4", self.device, self.disk])
        if p.returncode == 0:
            return None
        run_text(["losetup", "-d", self.device])
        return p.stdout.strip()

    def umount(self):
        """Unmount the file system and let its loop device go. Returns None,
        or why it could not be unmounted."""
        p = run_text(["umount", self.disk])
        if p.returncode != 0:
            return p.stdout.strip()
        run_text(["losetup", "-d", self.device])
        return None

    def power_loss(self):
        """Stop the file system as a power loss would, then mount it again
        and see that it works."""
        fd = os.open(self.disk, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", FS_GOING_FLAGS_NOLOGFLUSH))
        finally:
            os.close(fd)
        why = self.umount()
        self.assertIsNone(why, "the file system cannot be unmounted after the power loss")
        why = self.mount()
        self.assertIsNone(why, "the file system cannot be mounted after the power loss")
        probe = os.path.join(self.disk, "probe")
        with open(probe, "wb") as f:
            f.write(b"up")
            os.fsync(f.fileno())
        os.unlink(probe)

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
