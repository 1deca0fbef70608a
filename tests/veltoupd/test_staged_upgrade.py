"""The environment upgrade without a setup program is staged: nothing in the
installation changes until every file is extracted and checked, a failed
rename puts every original back, a run killed during the renames is
completed by the next one, and a journal left behind installs the new
files only when it proves every one of them whole (otherwise the
originals are put back and the upgrade is made again)."""
import os
import stat
import shutil
import subprocess

from faults import HAVE_STRACE, run_with_fault, run_with_faults, trace_calls
from runlib import ENV_STEP, base_module, environment, installation, rar, result
from vtest import TempDirTest, mknup, read, run, velto_ver, write

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
UPGRADED = dict(INSTALLED, app_build=1250)
SAME_BASE = base_module(500, b"base 500")
OLD_FILES = {"velto": (b"old velto\n", 0o755), "readme.txt": (b"old readme\n", 0o644),
             "lib/libv.so": (b"old lib\n", 0o640)}
NEW_ENTRIES = [(b"velto", b"new velto\n"), (b"lib/libv.so", b"new lib\n"),
               (b"readme.txt", b"new readme\n"), (b"added.txt", b"a new file\n")]


def snapshot(top):
    """Every entry below top: its kind, mode and bytes (or link target)."""
    state = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                what = ("dir", None)
            else:
                what = ("file", read(path))
            state[os.path.relpath(path, top)] = (what, stat.S_IMODE(st.st_mode))
    return state


def strace_kill(cmd, syscall, when):
    """Run cmd killed (SIGKILL) at the when-th call of syscall."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")  # no leak check under ptrace
    return run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                "inject=%s:signal=SIGKILL:when=%d" % (syscall, when), "--"] + cmd, env=env)


class Staged(TempDirTest):

    def make(self, payload=None, setup=None):
        archive = payload if payload is not None else rar([(b"data1.dat", rar(NEW_ENTRIES))])
        self.package = environment(1250, archive, setup=setup)
        self.inst, self.mirror, self.cmd = installation(self.tmp, {
            "mod_base.nup": SAME_BASE, "velto_linux.nup": self.package}, **INSTALLED)
        os.makedirs(self.inst + "lib")
        for name, (data, mode) in OLD_FILES.items():
            write(self.inst + name, data, mode)
        return snapshot(self.inst)

    def make_again(self):
        """A fresh installation and mirror of the last make()."""
        shutil.rmtree(self.inst)
        shutil.rmtree(self.mirror)
        self.make()

    def make_mirror_package(self):
        """Put the environment package of make() into the mirror again."""
        mknup(self.mirror + "velto_linux.nup", self.package.payload, **self.package.header)

    def assertUpgraded(self):
        for name, data in NEW_ENTRIES:
            self.assertEqual(read(self.inst + name.decode()), data)
        # A replaced file keeps its mode; a new one gets 0644.
        for name, (_, mode) in OLD_FILES.items():
            self.assertEqual(stat.S_IMODE(os.stat(self.inst + name).st_mode), mode, name)
        self.assertEqual(stat.S_IMODE(os.stat(self.inst + "added.txt").st_mode), 0o644)
        self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**UPGRADED))
        self.assertFalse(os.path.lexists(self.inst + "veltoupd.$$$"))

    def test_whole_upgrade_keeps_modes(self):
        self.make()
        rc, out, err = run(self.cmd)
        self.assertEqual((rc, err), (2, b""))
        self.assertUpgraded()

    def test_refused_or_failed_upgrade_leaves_the_installation_as_it_was(self):
        good = rar(NEW_ENTRIES)
        cases = [
            ("last entry damaged", rar([(b"data1.dat", good.replace(b"a new file",
                                                                  b"a neW file"))]), None, 101),
            ("entry in a directory that is not there",
             rar([(b"data1.dat", rar(NEW_ENTRIES + [(b"missing/x", b"x")]))]), None, 102),
            ("link under an entry's name", None,
             lambda inst: (os.unlink(inst + "readme.txt"),
                           os.symlink(outside + "readme.txt", inst + "readme.txt")), 102),
            ("link to a directory on an entry's way", None,
             lambda inst: (os.rename(inst + "lib", outside + "lib"),
                           os.symlink(outside + "lib", inst + "lib")), 102),
            ("directory under an entry's name", None,
             lambda inst: os.mkdir(inst + "added.txt"), 102),
            ("inner archive without a file", rar([(b"data1.dat", rar([(b"doc", None)]))]),
             None, 101),
            ("payload archive without a file", rar([(b"doc", None)]), None, 101),
            ("inner archive cut short", rar([(b"data1.dat", good[:-20])]), None, 101),
        ]
        for name, payload, spoil, value in cases:
            with self.subTest(name):
                self.setUp()
                outside = self.path("outside") + "/"
                write(outside + "readme.txt", b"outside\n")
                self.make(payload=payload)
                if spoil:
                    spoil(self.inst)
                before, away = snapshot(self.inst), snapshot(outside)
                rc, out, err = run(self.cmd)
                self.assertEqual(rc, value)
                self.assertTrue(out.endswith(result(value)), out)
                self.assertEqual(snapshot(self.inst), before)
                self.assertEqual(snapshot(outside), away)

    def test_failed_rename_puts_every_original_back(self):
        if not HAVE_STRACE:
            self.skipTest("strace not installed")
        # renameat: 1 the journal, 2 to 5 the four entries.
        for when in (2, 3, 5):
            with self.subTest(when=when):
                self.setUp()
                before = self.make()
                rc, out, err = run_with_fault(self.cmd, "renameat", "EIO", when)
                self.assertEqual(rc, 107)
                self.assertTrue(out.endswith(result(107)), out)
                self.assertEqual(snapshot(self.inst), before)
                # The next clean run upgrades.
                rc, out, err = run(self.cmd)
                self.assertEqual(rc, 2)
                self.assertUpgraded()

    def test_killed_run_is_completed_by_the_next_one(self):
        if not HAVE_STRACE:
            self.skipTest("strace not installed")
        for when in (1, 2, 3, 5):
            with self.subTest(when=when):
                self.setUp()
                before = self.make()
                rc, out, err = strace_kill(self.cmd, "renameat", when)
                self.assertEqual(rc, -9)
                # Every file whole: old or new (a new file perhaps not there yet).
                for name, data in NEW_ENTRIES:
                    path = self.inst + name.decode()
                    now = read(path) if os.path.exists(path) else None
                    self.assertIn(now, (data, OLD_FILES.get(name.decode(), (None,))[0]), name)
                if when == 1:
                    # Killed before the journal was in place: nothing changed.
                    # (A killed run leaves its lock file, which the next takes.)
                    self.assertEqual({k: v for k, v in snapshot(self.inst).items()
                                      if not k.startswith(("veltoupd.$$$", ".veltoupd.lock"))},
                                     before)
                # The package is gone from the mirror: only the journal can
                # complete the upgrade (before it was written, the package
                # is needed again).
                if when != 1:
                    os.unlink(self.mirror + "velto_linux.nup")
                rc, out, err = run(self.cmd)
                self.assertEqual(err, b"")
                self.assertEqual(rc, 1 if when != 1 else 2, out)
                self.assertUpgraded()

    def test_work_directory_is_private_whatever_the_umask(self):
        record = self.path("record")
        setup = ("#!/bin/sh\nls -ld \"$(dirname \"$0\")\" > '%s'\n" % record).encode()
        self.make(payload=rar([(b"setup.sh", setup)]), setup="setup.sh")
        p = subprocess.run(self.cmd, preexec_fn=lambda: os.umask(0), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertEqual(read(record).split()[0].rstrip(b"."), b"drwx------")


JOURNAL = "veltoupd.$$$/journal"


def first_version(journal):
    """The same journal in the first version's form: its files' names only."""
    lines = journal.decode().split("\n")
    names = [line.split(" ", 3)[3] for line in lines[3:-1]]
    return ("velto staged upgrade\n%s\n%s\n" % (lines[1], lines[2]) +
            "".join(n + "\n" for n in names)).encode()


class Journal(Staged):
    """What the next run makes of a journal that a killed or failed run left."""

    def setUp(self):
        super().setUp()
        if not HAVE_STRACE:
            self.skipTest("strace not installed")

    def killed_after_journal(self, renamed):
        """The state of a run killed once its journal was in place and
        `renamed` files were renamed in (renameat 1 is the journal's; after
        the last file, it is killed as it removes the journal)."""
        if renamed < len(NEW_ENTRIES):
            rc, _, _ = strace_kill(self.cmd, "renameat", 2 + renamed)
        else:
            calls = [line for name, line in trace_calls(self.cmd, ["unlinkat"])]
            nth = next(i for i, line in enumerate(calls, 1) if '"journal"' in line)
            self.make_again()
            rc, _, _ = strace_kill(self.cmd, "unlinkat", nth)
        self.assertEqual(rc, -9)
        self.assertTrue(os.path.exists(self.inst + JOURNAL))

    def assertPutBack(self, before, note):
        """The installation as it was before the upgrade, velto.ver too."""
        self.assertEqual(snapshot(self.inst), before, note)
        self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**INSTALLED), note)

    def test_journal_installs_only_what_it_proves_whole(self):
        def change_byte(name):
            def spoil(inst):
                data = bytearray(read(inst + name))
                data[0] ^= 1
                write(inst + name, bytes(data))
            return spoil

        def cut(name):
            return lambda inst: write(inst + name, read(inst + name)[:-1])

        def rewrite(make_text):
            return lambda inst: write(inst + JOURNAL, make_text(read(inst + JOURNAL)))

        installed, put_back = "installed", "put back"
        # (case, files renamed before the kill, what happens to the files
        # afterwards, what the next run does)
        cases = [
            ("every new file staged", 0, None, installed),
            ("two renamed, the rest staged", 2, None, installed),
            ("every file renamed", len(NEW_ENTRIES), None, installed),
            ("a staged file changed since", 0, change_byte("veltoupd.$$$/new.2"), put_back),
            ("a staged file cut", 2, cut("veltoupd.$$$/new.3"), put_back),
            ("a staged file gone", 2, lambda inst: os.unlink(inst + "veltoupd.$$$/new.2"),
             put_back),
            ("a renamed file changed since", 2, change_byte("velto"), put_back),
            ("first version, every new file staged", 0, rewrite(first_version), installed),
            # Its gone files cannot be told from files put back.
            ("first version, two renamed", 2, rewrite(first_version), put_back),
        ]
        for name, renamed, spoil, outcome in cases:
            with self.subTest(name):
                self.setUp()
                before = self.make()
                self.killed_after_journal(renamed)
                if spoil:
                    spoil(self.inst)
                # Only the journal can complete the upgrade now.
                os.unlink(self.mirror + "velto_linux.nup")
                rc, out, err = run(self.cmd)
                self.assertEqual((rc, err), (1, b""), out)
                self.assertTrue(out.endswith(result(1)), out)
                if outcome == installed:
                    self.assertIn(ENV_STEP, out)
                    self.assertUpgraded()
                else:
                    self.assertNotIn(ENV_STEP, out)
                    self.assertPutBack(before, name)
                    # With the package, the upgrade is made again.
                    self.make_mirror_package()
                    rc, out, err = run(self.cmd)
                    self.assertEqual((rc, err), (2, b""), out)
                    self.assertUpgraded()

    def test_journal_of_something_else_is_left_alone(self):
        before = self.make()
        self.killed_after_journal(2)
        # (A killed run leaves its lock file, which the next takes and removes.)
        os.unlink(self.inst + ".veltoupd.lock")
        for text in (b"velto staged upgrade 2\napp_build=1250\ncount=9\n", b"\0" * 40):
            with self.subTest(text=text[:24]):
                write(self.inst + JOURNAL, text)
                state = snapshot(self.inst)
                rc, out, err = run(self.cmd)
                self.assertEqual(rc, 107)
                self.assertTrue(out.endswith(result(107)), out)
                self.assertEqual(err, b"%s: not a journal of this program, left as it is\r\n"
                                 % (self.inst + JOURNAL).encode())
                self.assertEqual(snapshot(self.inst), state)
        self.assertNotEqual(snapshot(self.inst), before)

    def test_rollback_that_cannot_remove_its_journal(self):
        # A rename into place fails (renameat 2 to 5 are the four entries';
        # none for a commit that went through), and so does the removal of
        # the journal afterwards: the run fails with 107, and the next one,
        # even with the package gone, never takes what was put back for
        # the new environment. Before the first rename every staged file is
        # still there, and with them the journal proves the upgrade.
        for commit_fault in (None, 2, 3, 5):
            with self.subTest(commit_fault=commit_fault):
                self.setUp()
                before = self.make()
                first = [("renameat", commit_fault, "EIO")] if commit_fault else []
                _, _, _, calls = run_with_faults(self.cmd, first, traced=["unlinkat"])
                removal = [line for name, line in calls if name == "unlinkat"]
                nth = next(i for i, line in enumerate(removal, 1) if '"journal"' in line)
                self.setUp()
                before = self.make()
                rc, out, err, calls = run_with_faults(
                    self.cmd, first + [("unlinkat", nth, "EIO")])
                failed = [line for _, line in calls if "(INJECTED)" in line]
                self.assertEqual(len(failed), len(first) + 1, failed)
                self.assertEqual((rc, err), (107, b""), out)
                self.assertTrue(out.endswith(result(107)), out)
                self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**INSTALLED))
                self.assertTrue(os.path.exists(self.inst + JOURNAL))
                os.unlink(self.mirror + "velto_linux.nup")
                rc, out, err = run(self.cmd)
                self.assertEqual((rc, err), (1, b""), out)
                if commit_fault in (3, 5):
                    self.assertNotIn(ENV_STEP, out)
                    self.assertPutBack(before, "commit fault at renameat %d" % commit_fault)
                else:
                    self.assertIn(ENV_STEP, out)
                    self.assertUpgraded()


class FullDisk(TempDirTest):
    """A real full disk: the installation on a small tmpfs."""

    def mount(self, size):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root to mount a tmpfs")
        disk = self.path("disk")
        os.mkdir(disk)
        if run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", disk])[0] != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(run, ["umount", disk])
        return disk

    def test_upgrade_that_does_not_fit_leaves_the_installation_as_it_was(self):
        disk = self.mount("256k")
        big = os.urandom(150 * 1024)
        inner = rar([(b"velto", b"new velto\n"), (b"big.dat", big)])
        inst, mirror, cmd = installation(disk, {
            "mod_base.nup": SAME_BASE,
            "velto_linux.nup": environment(1250, rar([(b"data1.dat", inner)]))}, **INSTALLED)
        # The mirror lies elsewhere; only the installation is on the small disk.
        shutil.move(mirror, self.path("mirror"))
        cmd[1] = self.path("mirror") + "/"
        write(inst + "velto", b"old velto\n", 0o755)
        before = snapshot(inst)
        rc, out, err = run(cmd)
        self.assertEqual(rc, 102)
        self.assertTrue(out.endswith(result(102)), out)
        self.assertEqual(snapshot(inst), before)
        # With room, the next run upgrades.
        if (run(["mount", "-o", "remount,size=4m", disk])[0] != 0 and
                run(["mount", "-u", "-o", "size=4m", disk])[0] != 0):
            self.skipTest("the tmpfs cannot be made larger here")
        rc, out, err = run(cmd)
        self.assertEqual((rc, err), (2, b""))
        self.assertEqual(read(inst + "velto"), b"new velto\n")
        self.assertEqual(read(inst + "big.dat"), big)
        self.assertEqual(stat.S_IMODE(os.stat(inst + "velto").st_mode), 0o755)
        self.assertFalse(os.path.lexists(inst + "veltoupd.$$$"))
