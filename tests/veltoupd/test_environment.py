"""Environment upgrades in whole update runs: setup program, data1.dat, refusals."""
import os

from runlib import (BANNER, BASE_STEP, BROWSING, ENV_STEP, ERASE, SEARCHING, base_module,
                    environment, installation, rar, result, scan_progress)
from vtest import TempDirTest, read, run, velto_ver, write

INSTALLED = dict(version="v500", build=500, mod_build=500, app_build=1200)
# A base module no newer than the installation, made for environments up to
# 1.300: it lets the mirror's environment 1.250 be offered.
SAME_BASE = base_module(500, b"base 500")
PROGRAM_FILES = [(b"velto", b"#!/bin/sh\necho new velto\n"), (b"readme.txt", b"new readme\n"),
                 (b"doc", None), (b"dos\\name.txt", b"stored with a backslash")]


def progress(names):
    """The progress line of an extraction: each entry name over the last."""
    return b"".join(ERASE + n for n in names) + ERASE


class Environment(TempDirTest):

    def setUp(self):
        super().setUp()
        self.record = self.path("record")

    def setup_script(self, code):
        return ("#!/bin/sh\nprintf '%%s\\n' \"$0\" \"$#\" \"$1\" > '%s'\nexit %d\n"
                % (self.record, code)).encode()

    def run_update(self, files, extra=(), dir_in_place=True, **ver):
        inst, mirror, cmd = installation(self.tmp, files, dir_in_place,
                                         **dict(INSTALLED, **ver))
        rc, out, err = run(cmd + list(extra))
        self.assertFalse(os.path.lexists(inst + "veltoupd.$$$"), "work directory left")
        return inst, mirror, rc, out

    def head(self, mirror):
        return BANNER + SEARCHING + BROWSING + scan_progress(mirror)

    def test_setup_program_gets_one_argument_and_its_exit_status_counts(self):
        for code, value in ((0, 2), (1, 104), (253, 103)):
            with self.subTest(exit=code):
                self.setUp()
                archive = rar([(b"setup.sh", self.setup_script(code)), (b"data.bin", b"x")])
                inst, mirror, rc, out = self.run_update({
                    "mod_base.nup": SAME_BASE,
                    "velto_linux.nup": environment(1250, archive, setup="setup.sh")})
                self.assertEqual(out, self.head(mirror) + ENV_STEP +
                                 progress([b"setup.sh", b"data.bin"]) + result(value))
                self.assertEqual(rc, value)
                self.assertEqual(read(self.record).decode().split("\n"), [
                    inst + "veltoupd.$$$/setup.sh", "1", ' /batch_update="%s"' % inst, ""])
                self.assertEqual(read(inst + "velto.ver"), velto_ver(
                    **dict(INSTALLED, app_build=1250 if value == 2 else 1200)))

    def test_setup_program_outside_the_work_directory_is_not_started(self):
        archive = rar([(b"setup.sh", self.setup_script(0))])
        for setup in ("../../inst-evil.sh", "missing.sh"):
            with self.subTest(setup):
                self.setUp()
                write(self.path("inst-evil.sh"), self.setup_script(0), 0o755)
                inst, mirror, rc, out = self.run_update({
                    "mod_base.nup": SAME_BASE,
                    "velto_linux.nup": environment(1250, archive, setup=setup)})
                self.assertEqual(rc, 103)
                self.assertTrue(out.endswith(progress([b"setup.sh"]) + result(103)), out)
                self.assertFalse(os.path.exists(self.record))

    def test_without_setup_program_data1_is_extracted_into_the_installation(self):
        inner = rar(PROGRAM_FILES)
        for name, setup, extra in (("no setup key", None, []),
                                   ("-no_setup", "setup.sh", ["-no_setup"])):
            with self.subTest(name):
                self.setUp()
                archive = rar([(b"data1.dat", inner)])
                inst, mirror, rc, out = self.run_update({
                    "mod_base.nup": SAME_BASE,
                    "velto_linux.nup": environment(1250, archive, setup=setup)}, extra)
                self.assertEqual(out, self.head(mirror) + ENV_STEP + progress([b"data1.dat"]) +
                                 progress([b"velto", b"readme.txt", b"doc\\",
                                           b"dos\\name.txt"]) + result(2))
                self.assertEqual(rc, 2)
                for name, data in PROGRAM_FILES:
                    if data is not None:
                        self.assertEqual(read(inst + name.decode()), data)
                # directory entries are passed over
                self.assertFalse(os.path.lexists(inst + "doc"))
                self.assertFalse(os.path.lexists(inst + "doc\\"))
                self.assertEqual(read(inst + "velto.ver"),
                                 velto_ver(**dict(INSTALLED, app_build=1250)))
                self.assertFalse(os.path.exists(self.record))

    def test_environment_comes_first_when_outside_the_base_modules_range(self):
        archive = rar([(b"data1.dat", rar([(b"velto", b"new")]))])
        env = environment(1250, archive)
        extraction = progress([b"data1.dat"]) + progress([b"velto"])
        for name, app_build, steps in (
                ("below app_min", 1000, ENV_STEP + extraction + BASE_STEP),
                ("within range", 1200, BASE_STEP + ENV_STEP + extraction)):
            with self.subTest(name):
                self.setUp()
                inst, mirror, rc, out = self.run_update({
                    "mod_base.nup": base_module(510, b"base 510"), "velto_linux.nup": env},
                    app_build=app_build)
                self.assertEqual(out, self.head(mirror) + steps + result(2))
                self.assertEqual(read(inst + "velto.000"), b"base 510")
                self.assertEqual(read(inst + "velto"), b"new")
                self.assertEqual(read(inst + "velto.ver"), velto_ver(
                    version="v510", build=510, mod_build=510, app_build=1250))

    def test_named_installation_refuses_a_setup_program_unless_forced(self):
        archive = rar([(b"setup.sh", self.setup_script(0)),
                       (b"data1.dat", rar([(b"velto", b"new")]))])
        files = {"mod_base.nup": SAME_BASE,
                 "velto_linux.nup": environment(1250, archive, setup="setup.sh")}
        for extra in ([], ["-no_setup"]):
            with self.subTest(extra=extra):
                self.setUp()
                inst, mirror, rc, out = self.run_update(files, extra, dir_in_place=False)
                self.assertEqual(out, self.head(mirror) + ENV_STEP + result(108))
                self.assertEqual(rc, 108)
                self.assertEqual(sorted(os.listdir(inst)), ["velto.ver"])
                self.assertEqual(read(inst + "velto.ver"), velto_ver(**INSTALLED))
        self.setUp()
        inst, mirror, rc, out = self.run_update(files, ["-force"], dir_in_place=False)
        self.assertEqual(out, self.head(mirror) + ENV_STEP +
                         progress([b"setup.sh", b"data1.dat"]) + progress([b"velto"]) +
                         result(2))
        self.assertEqual(read(inst + "velto"), b"new")
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(read(inst + "velto.ver"), velto_ver(**dict(INSTALLED, app_build=1250)))

    def test_failures_leave_no_work_directory(self):
        good_inner = rar([(b"velto", b"new")])
        cases = [
            ("no data1.dat", rar([(b"other.dat", good_inner)]), 100),
            ("payload not an archive", b"this is no archive", 101),
            ("inner archive damaged", rar([(b"data1.dat", good_inner.replace(b"new", b"neW"))]), 101),
            ("entry leaving the installation",
             rar([(b"data1.dat", rar([(b"../escape", b"out")]))]), 102),
            ("entry with an absolute name",
             rar([(b"data1.dat", rar([(("/" + self.path("abs")).encode(), b"out")]))]), 102),
        ]
        for name, archive, value in cases:
            with self.subTest(name):
                self.setUp()
                inst, mirror, rc, out = self.run_update({
                    "mod_base.nup": SAME_BASE, "velto_linux.nup": environment(1250, archive)})
                self.assertEqual(rc, value)
                self.assertTrue(out.startswith(self.head(mirror) + ENV_STEP), out)
                self.assertTrue(out.endswith(result(value)), out)
                self.assertFalse(os.path.exists(self.path("escape")))
                self.assertFalse(os.path.exists(self.path("abs")))
                self.assertEqual(read(inst + "velto.ver"), velto_ver(**INSTALLED))

    def test_link_in_the_installation_is_not_followed(self):
        outside = self.path("outside")
        write(outside, b"not to be written")
        archive = rar([(b"data1.dat", rar([(b"readme.txt", b"new readme")]))])
        inst, mirror, cmd = installation(self.tmp, {
            "mod_base.nup": SAME_BASE, "velto_linux.nup": environment(1250, archive)},
            **INSTALLED)
        os.symlink(outside, inst + "readme.txt")
        rc, out, _ = run(cmd)
        self.assertEqual(rc, 102)
        self.assertEqual(read(outside), b"not to be written")

    def test_leftover_or_planted_work_directory_is_made_afresh(self):
        # Whatever stands under the work directory's name is removed without
        # following a link, and a new directory is made.
        archive = rar([(b"data1.dat", rar([(b"velto", b"new")]))])
        files = {"mod_base.nup": SAME_BASE, "velto_linux.nup": environment(1250, archive)}
        for name in ("directory left behind", "link", "file"):
            with self.subTest(name):
                self.setUp()
                inst, mirror, cmd = installation(self.tmp, files, **INSTALLED)
                elsewhere = self.path("elsewhere") + "/"
                write(elsewhere + "stale", b"left by an interrupted run")
                write(elsewhere + "sub/deeper", b"in a subdirectory")
                if name == "link":
                    os.symlink(elsewhere, inst + "veltoupd.$$$")
                elif name == "file":
                    write(inst + "veltoupd.$$$", b"a file in the way")
                else:
                    os.rename(elsewhere, inst + "veltoupd.$$$")
                rc, out, _ = run(cmd)
                self.assertEqual(rc, 2)
                if name == "link":
                    self.assertEqual(sorted(os.listdir(elsewhere)), ["stale", "sub"])
                self.assertFalse(os.path.lexists(inst + "veltoupd.$$$"))
                self.assertEqual(read(inst + "velto"), b"new")

    def test_archive_ends_where_the_payload_ends(self):
        # A RAR 1.x archive has no end block: bytes after the payload that
        # read as a further entry must not be taken for one.
        archive = rar([(b"data1.dat", rar([(b"velto", b"new")]))], old_format=True)
        further = rar([(b"further.txt", b"after the payload")], old_format=True)[7:]
        for name, tail in (("payload up to the end", b""), ("bytes after the payload", further)):
            with self.subTest(name):
                self.setUp()
                inst, mirror, cmd = installation(self.tmp, {
                    "mod_base.nup": SAME_BASE, "velto_linux.nup": environment(1250, archive)},
                    **INSTALLED)
                with open(mirror + "velto_linux.nup", "ab") as f:
                    f.write(tail)
                rc, out, _ = run(cmd)
                self.assertEqual(out, self.head(mirror) + ENV_STEP + progress([b"data1.dat"]) +
                                 progress([b"velto"]) + result(2))
                self.assertEqual(rc, 2)
                self.assertEqual(read(inst + "velto"), b"new")
                self.assertFalse(os.path.lexists(inst + "veltoupd.$$$"))

    def test_needed_environment_missing_from_the_mirror_gives_100(self):
        inst, mirror, rc, out = self.run_update(
            {"mod_base.nup": base_module(510, b"base 510")}, app_build=1000)
        self.assertEqual(out, self.head(mirror) + ENV_STEP + result(100))
        self.assertEqual(rc, 100)
        self.assertFalse(os.path.exists(inst + "velto.000"))
