"""A first installation when the system fails it: every write, read, open,
rename, fsync, close and unlink of the installer made to fail in turn
(strace), and a kill at each of them. Each file is there whole or not at
all, the mirror is seeded whole or holds only copies of some of its files
and no index (so that the next run seeds it), a run that did not finish
never exits 0, and the next clean run ends where a clean one does."""
import os
import shutil

from faults import HAVE_STRACE
from test_install_faults import FaultTable, package, snapshot, tally, temp_files

INDEX = "mirror/admin.ver"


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
        print(f"\n{tally(tried)} faults tried", end=" ")

    def test_killed_at_every_call(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        tried = self.every_kill(
            reference, ["write", "read", "openat", "rename", "fsync", "close", "unlink", "mkdir"],
            lambda state, what: check_whole_or_absent(self, state, reference, what))
        print(f"\n{tally(tried)} kills", end=" ")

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

