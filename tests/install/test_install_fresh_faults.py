"""A first installation when the system fails it: every write, read, open,
rename, fsync, close and unlink of the installer made to fail in turn
(strace). Each file is there whole or not at all, the mirror is seeded
whole or left empty (so that the next run seeds it), a run that did not
finish never exits 0, and the next clean run ends where a clean one does."""
import os
import shutil

from faults import HAVE_STRACE
from test_install_faults import FaultTable, package, snapshot, temp_files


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

    def test_named_faults_and_their_messages(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        # A seeding that fails half way is taken back: the mirror stays
        # empty, and the next run seeds it whole.
        reference = self.clean_result()
        rc, out = self.fault_on(["write"], "ENOSPC", "/mirror/.mod_inc.nup.")
        self.assertEqual(rc, 2, out)
        self.assertIn(b"Copying new files into mirror directory... \nmirror/mod_inc.nup - unable "
                      b"to write data to '" + self.inst.encode() + b"/mirror/mod_inc.nup' (disk "
                      b"full?)\nError occured during copying update files\n", out)
        self.assertEqual(os.listdir(os.path.join(self.inst, "mirror")), [])
        rc, out, _ = self.install()
        self.assertEqual(rc, 0, out)
        self.assertIn(b"Copying new files into mirror directory... ok\n", out)
        self.assertEqual(snapshot(self.inst), reference)
