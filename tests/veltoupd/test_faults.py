"""Every write, read, open, rename, fsync, close and unlink of an update run
made to fail in turn, a kill at every step that publishes a file, and the
staged upgrade's rollback failing in its turn (a commit fault, the
journal's removal failing, then a kill or a second error at every later
call), during one run that installs a base module, an incremental update
and an environment: the live files are each wholly old or wholly new,
velto.ver parses, is never reset and never names a file that is not there
(nor an environment that is not in place), and the next clean run ends in
the upgraded state."""
import os
import sys

from faults import (HAVE_STRACE, KILL, can_inject_together, nth_call, run_with_fault,
                    run_with_faults, trace_calls)
from runlib import base_module, environment, incremental, installation, rar, result
from vtest import TempDirTest, read, run, velto_ver, write

OLD = {"velto.000": b"old base\n" * 50, "veltoupd.000": b"old inc\n" * 40,
       "velto": b"#!/bin/sh\necho old\n", "readme.txt": b"old readme\n"}
NEW = {"velto.000": b"new base\n" * 60, "veltoupd.000": b"new inc\n" * 30,
       "velto": b"#!/bin/sh\necho new\n", "readme.txt": b"new readme\n"}
OLD_VER = dict(version="v500", build=500, mod_build=500, app_build=1200)
NEW_VER = dict(version="v512", build=512, mod_build=510, app_build=1250)
ENV_FILES = ("velto", "readme.txt")
# The calls made to fail, each with the error it is given.
FAULTS = [("write", "ENOSPC"), ("read", "EIO"), ("openat", "EACCES"), ("rename", "EIO"),
          ("renameat", "EIO"), ("linkat", "EIO"), ("fsync", "EIO"), ("close", "EIO"),
          ("unlink", "EIO"), ("unlinkat", "EIO")]
# The calls at which a kill is tried: every step that publishes or removes.
KILLS = ["rename", "renameat", "linkat", "fsync", "unlink", "unlinkat", "mkdir", "mkdirat"]
# Every kind of call the rollback table follows after its commit fault.
LATER = sorted({s for s, _ in FAULTS} | set(KILLS))
ERRORS = dict(FAULTS)
WORK = "veltoupd.$$$"


def commit_calls(calls):
    """The staged commit's own calls in a run's [(syscall, line)]: each link
    of an original into the work directory, each rename of a new file out
    of it and the flush that follows that rename. Returns [(syscall, nth)]."""
    found, seen, after_rename = [], {}, False
    for name, line in calls:
        seen[name] = seen.get(name, 0) + 1
        if ((name == "linkat" and WORK + '>, "old.' in line) or
                (name == "renameat" and WORK + '>, "new.' in line)):
            found.append((name, seen[name]))
            after_rename = name == "renameat"
        elif name == "fsync" and after_rename:
            found.append((name, seen[name]))
            after_rename = False
    return found


def ordinals(calls):
    """[(syscall, nth, line)] for each call of [(syscall, line)]."""
    seen, out = {}, []
    for name, line in calls:
        seen[name] = seen.get(name, 0) + 1
        out.append((name, seen[name], line))
    return out


def parse_ver(text):
    """velto.ver's keys, or None when it is not one veltoupd wrote."""
    lines = text.split(b"\r\n")
    if len(lines) != 10 or lines[2] != b"[info]" or lines[9] != b"":
        return None
    return dict(line.decode().split("=", 1) for line in lines[3:9])


class Faults(TempDirTest):

    def setUp(self):
        super().setUp()
        if not HAVE_STRACE:
            self.skipTest("strace not installed")
        inner = rar([(b"velto", NEW["velto"]), (b"readme.txt", NEW["readme.txt"])])
        self.inst, self.mirror, self.cmd = installation(self.tmp, {
            "mod_base.nup": base_module(510, NEW["velto.000"]),
            "mod_inc.nup": incremental(512, 510, NEW["veltoupd.000"]),
            "velto_linux.nup": environment(1250, rar([(b"data1.dat", inner)]))}, **OLD_VER)

    def reset(self):
        for name in os.listdir(self.inst):
            if name not in ("veltoupd",):
                path = self.inst + name
                if os.path.isdir(path) and not os.path.islink(path):
                    run(["rm", "-rf", path])
                else:
                    os.unlink(path)
        for name, data in OLD.items():
            write(self.inst + name, data, 0o755 if name == "velto" else 0o644)
        write(self.inst + "velto.ver", velto_ver(**OLD_VER))

    def check_invariant(self, note):
        for name in OLD:
            self.assertIn(read(self.inst + name), (OLD[name], NEW[name]), "%s: %s" % (note, name))
        ver = parse_ver(read(self.inst + "velto.ver"))
        self.assertIsNotNone(ver, note)
        self.assertEqual((ver["language"], ver["platform"]), ("english", "linux"), note)
        # velto.ver may lag behind the files, never run ahead of them.
        if ver["mod_build"] == "510":
            self.assertEqual(read(self.inst + "velto.000"), NEW["velto.000"], note)
        else:
            self.assertEqual(ver["mod_build"], "500", note)
        if ver["build"] == "512":
            self.assertEqual(read(self.inst + "veltoupd.000"), NEW["veltoupd.000"], note)
        else:
            self.assertIn(ver["build"], ("500", "510"), note)
        if ver["app_build"] == "1250":
            for name in ENV_FILES:
                self.assertEqual(read(self.inst + name), NEW[name], note)
        else:
            self.assertEqual(ver["app_build"], "1200", note)

    def check_next_run(self, note):
        rc, out, err = run(self.cmd)
        self.assertIn(rc, (1, 2), "%s: next run %r" % (note, out[-200:]))
        for name in NEW:
            self.assertEqual(read(self.inst + name), NEW[name], "%s: %s" % (note, name))
        self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**NEW_VER), note)
        self.assertEqual(os.stat(self.inst + "velto").st_mode & 0o777, 0o755, note)
        self.assertEqual(sorted(os.listdir(self.inst)),
                         sorted(list(NEW) + ["velto.ver", "veltoupd"]), "%s: %r" % (note, out))

    def count_calls(self, syscalls):
        self.reset()
        calls = trace_calls(self.cmd, syscalls)
        self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**NEW_VER))
        return {s: sum(1 for name, _ in calls if name == s) for s in syscalls}

    def test_every_failing_call_keeps_the_installation_whole(self):
        counts = self.count_calls([s for s, _ in FAULTS])
        tried = 0
        for syscall, error in FAULTS:
            for n in range(1, counts[syscall] + 1):
                note = "%s #%d %s" % (syscall, n, error)
                self.reset()
                rc, out, err = run_with_fault(self.cmd, syscall, error, n)
                self.assertNotIn(rc, (-6, -11), note)  # no crash or abort
                self.check_invariant(note)
                self.check_next_run(note)
                tried += 1
        sys.stderr.write("faults tried: %d (%s)\n" % (
            tried, ", ".join("%s %d" % (s, counts[s]) for s, _ in FAULTS)))

    def test_kill_at_every_publishing_step_is_completed_by_the_next_run(self):
        counts = self.count_calls(KILLS)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        kills = 0
        for syscall in KILLS:
            for n in range(1, counts[syscall] + 1):
                note = "kill at %s #%d" % (syscall, n)
                self.reset()
                rc, _, _ = run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                                "-e", "inject=%s:signal=SIGKILL:when=%d" % (syscall, n), "--"]
                               + self.cmd, env=env)
                self.assertEqual(rc, -9, note)
                self.check_invariant(note)
                self.check_next_run(note)
                kills += 1
        sys.stderr.write("kills: %d (%s)\n" % (
            kills, ", ".join("%s %d" % (s, counts[s]) for s in KILLS)))

    def test_rollback_failing_in_its_turn(self):
        # A commit fault starts the rollback; the journal's removal fails
        # too, so the journal stays; then a kill or another error strikes at
        # every call made after the commit fault. Whatever is left, the next
        # run must install the environment only from what it can prove.
        self.reset()
        clean = trace_calls(self.cmd, LATER)
        firsts = commit_calls(clean)
        self.assertEqual(len(firsts), 3 * len(ENV_FILES), firsts)
        tried, unmade = {KILL: 0, "error": 0}, 0
        for syscall, nth in firsts:
            first = (syscall, nth, ERRORS[syscall])
            self.reset()
            _, _, _, calls = run_with_faults(self.cmd, [first], traced=LATER)
            after = [c for c in ordinals(calls) if "(INJECTED)" in c[2]]
            start = ordinals(calls).index(after[0])
            removal = next(((s, n) for s, n, line in ordinals(calls)[start:]
                            if s == "unlinkat" and '"journal"' in line), None)
            self.assertIsNotNone(removal, "%s #%d: the journal is never removed" % (syscall, nth))
            second = removal + ("EIO",)
            self.reset()
            _, _, _, calls = run_with_faults(self.cmd, [first, second], traced=LATER)
            later = ordinals(calls)[start + 1:]
            for name, n, _ in later:
                if (name, n) == removal:
                    continue
                for action in (KILL, ERRORS.get(name, "EIO")):
                    faults = [first, second, (name, n, action)]
                    if not can_inject_together(faults):
                        unmade += 1
                        continue
                    note = "%s #%d, journal removal, then %s at %s #%d" % (
                        syscall, nth, action, name, n)
                    self.reset()
                    rc, out, err, _ = run_with_faults(self.cmd, faults)
                    self.assertNotIn(rc, (-6, -11), note)
                    if action == KILL:
                        self.assertEqual(rc, -9, note)
                    self.check_invariant(note)
                    self.check_next_run(note)
                    tried[KILL if action == KILL else "error"] += 1
        sys.stderr.write("rollback: %d commit faults, each with the journal's removal failing, "
                         "then %d kills and %d second errors (%d not made: strace fails or "
                         "kills at most two calls of one kind, with one action)\n"
                         % (len(firsts), tried[KILL], tried["error"], unmade))

    def test_named_faults_and_what_they_give(self):
        # (call, where: text of the traced arguments, error, value, what
        # standard error says, the files that are new afterwards)
        inst = self.inst.rstrip("/")
        package = self.mirror + "mod_base.nup"
        cases = [
            # The rename of the base module is not durable: reported like a
            # failed rename, velto.ver keeps the old build.
            ("fsync", "<%s>" % inst, "EIO", 107, b"", ("velto.000",)),
            # A package the scan cannot read: left out of the plan, said;
            # the incremental update then needs a base module the mirror, as
            # read, does not hold (105), as with a mirror without it.
            ("read", "<%s>" % package, "EIO", 105,
             b"%s: Input/output error\r\nmirror: incremental update v512 needs base module "
             b"build 510, the mirror holds none\r\n" % package.encode(), ()),
        ]
        for syscall, where, error, value, err_want, new in cases:
            with self.subTest(syscall=syscall, where=where):
                self.reset()
                calls = trace_calls(self.cmd, [syscall])
                self.reset()
                n = nth_call(calls, syscall, where)
                self.assertIsNotNone(n)
                rc, out, err = run_with_fault(self.cmd, syscall, error, n)
                self.assertEqual((rc, err), (value, err_want), out[-300:])
                self.assertTrue(out.endswith(result(value)))
                for name in new:
                    self.assertEqual(read(self.inst + name), NEW[name])
                if value >= 100:
                    self.assertEqual(read(self.inst + "velto.ver"), velto_ver(**OLD_VER))
                self.check_invariant(syscall)
                self.check_next_run(syscall)
