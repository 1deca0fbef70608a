"""install over an earlier installation when the system fails it: every
write, read, open, rename, fsync, close and unlink of the installer made to
fail in turn (strace), and a real full disk (a small tmpfs). Whatever
fails, each file of the earlier installation is there whole, old or new,
the operator's settings survive, a run that left anything old does not
exit 0, and the next clean run ends exactly where a clean run over the
earlier installation ends."""
import os
import shutil
import stat
import subprocess

from faults import HAVE_STRACE, nth_call, run_with_fault, run_with_kill, trace_calls
from vtest import TempDirTest, prog, read, run, write

TEMPLATE = ("#!/bin/sh\n"
            "authfile=/template/velto.auth\n"
            "server=template.example\n"
            "veltodir=/template/\n"
            "mirrordir=/template/mirror\n"
            "exec \"${veltodir}veltoupd\" \"$mirrordir\" -update\n")


def package(version, applied=1):
    """The files of an install package of the given version. Its veltoupd
    exits with applied: 2 (updated) has a new mirror seeded, 1 (current
    version installed) leaves the mirror alone."""
    files = {
        "velto": f"#!/bin/sh\necho velto {version}\n",
        "veltoumc": f"#!/bin/sh\n# veltoumc {version}\nexit 0\n",
        "veltoupd": f"#!/bin/sh\n# veltoupd {version}\nexit {applied}\n",
        "README.install": f"install notes {version}\n",
        "README.velto": f"scanner notes {version}\n" * 50,
        "README.update": f"update notes {version}\n",
        "update": TEMPLATE.replace("#!/bin/sh\n", f"#!/bin/sh\n# update {version}\n"),
        "velto.auth": "username=\npassword=\n",
        "velto.ver": f"[info]\nversion={version}\n",
        "velto.pub": f"untrusted comment: key {version}\n",
        "mirror/admin.ver": f"[base_module]\nversion={version}\n",
        "mirror/mod_base.nup": f"base {version}\n",
        "mirror/mod_inc.nup": f"inc {version}\n",
        "mirror/mod_base.nup.minisig": f"base signature {version}\n",
        "mirror/mod_inc.nup.minisig": f"inc signature {version}\n",
    }
    return files


# The calls made to fail, with the error each gives and the names the
# system call has on the machines at hand.
FAULTS = [
    ("write", "ENOSPC", ("write",)),
    ("read", "EIO", ("read",)),
    ("open", "ENOSPC", ("openat", "open")),
    ("rename", "EIO", ("rename", "renameat", "renameat2")),
    ("fsync", "EIO", ("fsync",)),
    ("close", "EIO", ("close",)),
    ("unlink", "EIO", ("unlink", "unlinkat")),
]
SYSCALLS = sorted({name for _, _, names in FAULTS for name in names})



def snapshot(top):
    """{relative path: (bytes, mode)} of every file below top."""
    found = {}
    for root, _, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, top)] = (read(path), stat.S_IMODE(os.stat(path).st_mode))
    return found


def tally(counts):
    """"N (call n, call n, ...)" of {system call: count}."""
    return "%d (%s)" % (sum(counts.values()), ", ".join("%s %d" % kv for kv in counts.items()))


def temp_files(state):
    """The names in a snapshot that are temporary files of a copy."""
    return sorted(n for n in state if os.path.basename(n).startswith("."))


class FaultTable(TempDirTest):
    """Runs of the package's installer with faults; restore() makes the
    state each run starts from."""

    def make_package(self, name, files):
        top = self.path(name)
        for rel, data in files.items():
            write(os.path.join(top, rel), data)
        shutil.copy(prog("install"), os.path.join(top, "install"))
        return top

    def command(self, pkg=None):
        return [os.path.join(pkg or self.pkg, "install")]

    def answer(self):
        return self.inst.encode() + b"\n"

    def install(self, pkg=None):
        return run(self.command(pkg), cwd=self.tmp, stdin=self.answer())

    def clean_result(self):
        """The state a clean run over the earlier installation ends in."""
        self.restore()
        rc, out, _ = self.install()
        self.assertEqual(rc, 0, out)
        return snapshot(self.inst)

    def trace(self, syscalls):
        """The installer's calls of a clean run, [(syscall, line)]. Only the
        installer itself is traced, not the veltoupd it starts."""
        return trace_calls(self.command(), syscalls, cwd=self.tmp, stdin=self.answer())

    def with_fault(self, syscall, error, nth):
        """Run the installer with its nth call of syscall failing."""
        return run_with_fault(self.command(), syscall, error, nth, cwd=self.tmp,
                              stdin=self.answer())

    def every_fault(self, reference, check):
        """Each call of each kind in FAULTS failing in turn, from the state
        restore() makes: check(state, status, fault) after the faulty run,
        then a clean run must end in reference. Returns the faults tried,
        {system call: count}."""
        self.restore()
        calls = self.trace(SYSCALLS)
        tried = {}
        for call, error, names in FAULTS:
            for name in names:
                for nth in range(1, sum(1 for n, _ in calls if n == name) + 1):
                    what = f"{name} #{nth} failing with {error}"
                    with self.subTest(fault=what):
                        self.restore()
                        rc, out, err = self.with_fault(name, error, nth)
                        self.assertGreaterEqual(rc, 0, what)
                        state = snapshot(self.inst) if os.path.isdir(self.inst) else {}
                        may_leave_temp = call == "unlink"
                        check(state, rc, what + "\n" + out.decode(errors="replace"),
                              may_leave_temp)
                        if may_leave_temp:
                            state = {n: v for n, v in state.items() if n not in temp_files(state)}
                        if state != reference:
                            self.assertNotEqual(rc, 0, f"{what}: left the installation "
                                                "unfinished, exit 0\n" +
                                                out.decode(errors="replace"))
                        rc, out, _ = self.install()
                        self.assertEqual(rc, 0, f"{what}, then a clean run: " +
                                         out.decode(errors="replace"))
                        after = snapshot(self.inst)
                        if may_leave_temp:
                            after = {n: v for n, v in after.items() if n not in temp_files(after)}
                        self.assertEqual(after, reference, what)
                    tried[name] = tried.get(name, 0) + 1
        self.assertTrue(tried)
        return tried

    def every_kill(self, reference, syscalls, check):
        """A kill (SIGKILL) at each call of syscalls in turn, from the state
        restore() makes: at most one temporary file is left and
        check(state, kill) holds, then a clean run must end in reference.
        Returns the kills made, {system call: count}."""
        self.restore()
        calls = self.trace(syscalls)
        tried = {}
        for name in syscalls:
            for nth in range(1, sum(1 for n, _ in calls if n == name) + 1):
                what = f"killed at {name} #{nth}"
                with self.subTest(kill=what):
                    self.restore()
                    rc, out, _ = run_with_kill(self.command(), name, nth, cwd=self.tmp,
                                               stdin=self.answer())
                    self.assertIn(rc, (-9, 128 + 9), what)
                    state = snapshot(self.inst) if os.path.isdir(self.inst) else {}
                    self.assertLessEqual(len(temp_files(state)), 1, what)
                    check(state, what)
                    rc, out, _ = self.install()
                    self.assertEqual(rc, 0, f"{what}, then a clean run: " +
                                     out.decode(errors="replace"))
                    self.assertEqual(snapshot(self.inst), reference, what)
                tried[name] = tried.get(name, 0) + 1
        self.assertTrue(tried)
        return tried

    def fault_on(self, syscall_names, error, where):
        """Run with the first call of one of syscall_names whose arguments
        name where failing; returns (status, stdout)."""
        self.restore()
        calls = self.trace(syscall_names)
        self.restore()
        for name in syscall_names:
            nth = nth_call(calls, name, where)
            if nth:
                rc, out, _ = self.with_fault(name, error, nth)
                return rc, out
        self.fail(f"no call of {syscall_names} on {where}")


class InstallOverEarlier(FaultTable):

    def setUp(self):
        super().setUp()
        self.old_pkg = self.make_package("old", package("1.0", applied=2))
        self.pkg = self.make_package("pkg", package("2.0"))
        self.inst = self.path("inst")
        rc, out, _ = self.install(self.old_pkg)
        self.assertEqual(rc, 0, out)
        # The operator's own settings, which every later run must keep.
        script = read(os.path.join(self.inst, "update")).replace(
            b"server=update.velto.example\n", b"server=mirror.example.net\n")
        write(os.path.join(self.inst, "update"), script, mode=0o755)
        write(os.path.join(self.inst, "velto.auth"), "username=op\npassword=secret\n",
              mode=0o600)
        self.earlier = snapshot(self.inst)
        self.assertIn("mirror/mod_inc.nup.minisig", self.earlier)
        self.saved = self.path("earlier")
        shutil.copytree(self.inst, self.saved)

    def restore(self):
        shutil.rmtree(self.inst)
        shutil.copytree(self.saved, self.inst)

    def assert_whole(self, state, reference, what, may_leave_temp=False):
        """Every file of the earlier installation there, as it was or as a
        clean run leaves it; nothing else but, after a failed removal, a
        temporary file."""
        for name, before in self.earlier.items():
            self.assertIn(name, state, what)
            self.assertIn(state[name], (before, reference[name]), f"{what}: {name}")
        extra = sorted(set(state) - set(reference))
        if may_leave_temp:
            extra = [n for n in extra if n not in temp_files(state)]
        self.assertEqual(extra, [], what)
        self.assertEqual(sorted(set(reference) - set(state)), [], what)

    def test_every_fault_of_every_call(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        # The new script carries the operator's server over.
        self.assertIn(b"\nserver=mirror.example.net\n", reference["update"][0])
        tried = self.every_fault(
            reference, lambda state, rc, what, temp: self.assert_whole(state, reference, what, temp))
        print(f"\n{tally(tried)} faults tried", end=" ")

    def test_killed_at_every_call(self):
        # A kill leaves each file whole, old or new, and at most the
        # temporary file being written; the next run clears it away.
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        tried = self.every_kill(
            reference, ["write", "read", "openat", "rename", "fsync", "close"],
            lambda state, what: self.assert_whole(state, reference, what, may_leave_temp=True))
        print(f"\n{tally(tried)} kills", end=" ")

    def test_named_faults_and_their_messages(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        reference = self.clean_result()
        inst = self.inst.encode() + b"/"
        script_kept = (b"Reading settings from old 'update' script... failed\n"
                       b"Copying files... ok\n"
                       b"Writing new update script... failed\nError: could not read the "
                       b"settings of the old update script; it is left as it is\n")
        # (call, error, the file it is on, what is printed, the files left old)
        cases = [
            (["read"], "EIO", os.path.join(self.pkg, "update"),
             b"Writing new update script... failed\n"
             b"Error: could not read template of update script\n", ["update"]),
            (["read"], "EIO", os.path.join(self.inst, "update"), script_kept, ["update"]),
            (["openat", "open"], "EIO", os.path.join(self.inst, "update"), script_kept,
             ["update"]),
            (["read"], "EIO", os.path.join(self.pkg, "README.update"),
             b"Copying files... \nREADME.update - read error, '" + inst +
             b"README.update' not written\n"
             b"Some files were not copied. Installation may be incomplete!\n",
             ["README.update"]),
            (["fsync"], "EIO", "/.velto.", b"Copying files... \nvelto - unable to write data to '" +
             inst + b"velto' (disk full?)\n"
             b"Some files were not copied. Installation may be incomplete!\n", ["velto"]),
        ]
        for names, error, where, printed, old in cases:
            with self.subTest(call=names[0], on=where):
                rc, out = self.fault_on(names, error, where)
                self.assertEqual(rc, 2, out)
                self.assertIn(printed, out)
                # What to fill in next follows only a script that was written.
                written = b"Writing new update script... ok\n" in out
                self.assertEqual(out.endswith(b"\nInstallation complete\n"), not written, out)
                self.assertIn(b"\nInstallation complete\n" +
                              (b"\nBefore the first update:\n" if written else b""), out)
                state = snapshot(self.inst)
                self.assertEqual(sorted(n for n in state if state[n] != reference[n]), old)
                for name in old:
                    self.assertEqual(state[name], self.earlier[name], name)


class FullDisk(TempDirTest):
    """A real full disk: the installation on a small tmpfs."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.inst = self.path("inst")
        os.makedirs(self.inst)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.inst],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + p.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", self.inst])
        self.old_pkg = self.path("old")
        self.pkg = self.path("pkg")
        for top, files in ((self.old_pkg, package("1.0", applied=2)),
                           (self.pkg, package("2.0"))):
            for rel, data in files.items():
                write(os.path.join(top, rel), data)
            shutil.copy(prog("install"), os.path.join(top, "install"))

    def install(self, pkg):
        return run([os.path.join(pkg, "install")], cwd=self.tmp,
                   stdin=self.inst.encode() + b"\n")

    def test_program_too_big_for_the_disk_keeps_the_old_one(self):
        rc, out, _ = self.install(self.old_pkg)
        self.assertEqual(rc, 0, out)
        earlier = snapshot(self.inst)
        big = b"#!/bin/sh\n" + b"#" * (400 * 1024) + b"\n"
        write(os.path.join(self.pkg, "velto"), big)
        rc, out, _ = self.install(self.pkg)
        self.assertEqual(rc, 2, out)
        inst = self.inst.encode() + b"/"
        self.assertIn(b"Copying files... \nvelto - unable to write data to '" + inst +
                      b"velto' (disk full?)\nSome files were not copied.", out)
        state = snapshot(self.inst)
        self.assertEqual(state["velto"], earlier["velto"])
        self.assertEqual(state["README.velto"][0], package("2.0")["README.velto"].encode())
        self.assertEqual(temp_files(state), [])
        # With room again, the next run installs it.
        subprocess.run(["mount", "-o", "remount,size=2m", self.inst], check=True)
        rc, out, _ = self.install(self.pkg)
        self.assertEqual(rc, 0, out)
        self.assertEqual(read(os.path.join(self.inst, "velto")), big)

    def test_full_disk_keeps_the_whole_earlier_installation(self):
        rc, out, _ = self.install(self.old_pkg)
        self.assertEqual(rc, 0, out)
        earlier = snapshot(self.inst)
        # Fill what is left of the disk.
        filler = os.path.join(self.inst, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        earlier["filler"] = (read(filler), stat.S_IMODE(os.stat(filler).st_mode))
        rc, out, _ = self.install(self.pkg)
        self.assertEqual(rc, 2, out)
        self.assertIn(b"Writing new update script... failed\nError: could not write update "
                      b"script in '" + self.inst.encode() + b"/'\n", out)
        self.assertEqual(snapshot(self.inst), earlier)
        os.remove(filler)
        rc, out, _ = self.install(self.pkg)
        self.assertEqual(rc, 0, out)
        self.assertEqual(read(os.path.join(self.inst, "velto")), package("2.0")["velto"].encode())
        self.assertIn(b"# update 2.0\n", read(os.path.join(self.inst, "update")))
