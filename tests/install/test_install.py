"""install as an operator meets it: the dialogue on standard input, the files
it leaves in the installation directory, the run of the update applier.

The package's veltoupd is a small shell script that records how it was
started and exits with a chosen status, so that every outcome of the
applier can be shown."""
import os
import shutil
import stat
import subprocess

from vtest import TempDirTest, prog, read, run, write

WELCOME = (b"\nThis program will install VELTO (even over existing installation)\n\n"
           b"Where would you like install VELTO [/usr/local/velto]: ")
COMPLETE = b"\nInstallation complete\n"

TEMPLATE = ("#!/bin/sh\n"
            "# update script template\n"
            "authfile=/template/velto.auth\n"
            "server=template.example\n"
            "veltodir=/template/\n"
            "mirrordir=/template/mirror\n"
            " server=indented.example\n"
            "#server=commented.example\n"
            "server=second.example\r\n"
            "echo done\n")

# Records its arguments, working directory and where its output goes, then
# exits with the status in the package's file "status" (0 when absent).
# Where the output goes is told by comparing the descriptors with /dev/null
# (fstat), which needs no /proc.
STAND_IN = """#!/bin/sh
here=$(dirname "$0")
where='import os, sys
s, n = os.fstat(int(sys.argv[1])), os.stat("/dev/null")
print("/dev/null" if (s.st_dev, s.st_ino) == (n.st_dev, n.st_ino) else "elsewhere")'
exec 3>&1 4>&2
out=$(python3 -c "$where" 3)
err=$(python3 -c "$where" 4)
exec 3>&- 4>&-
printf 'args=%s\ncwd=%s\nstdout=%s\nstderr=%s\n' "$*" "$(pwd)" "$out" "$err" > "$here/veltoupd.log"
echo "applier output"
echo "applier errors" >&2
status=$(cat status 2>/dev/null || echo 0)
[ "$status" = signal ] && kill -9 $$
exit "$status"
"""

PACKAGE = {
    "velto": "#!/bin/sh\necho velto\n",
    "veltoumc": "#!/bin/sh\nexit 0\n",
    "veltoupd": STAND_IN,
    "README.install": "install notes\n",
    "README.velto": "scanner notes\n",
    "README.update": "update notes\n",
    "update": TEMPLATE,
    "velto.auth": "username=\npassword=\n",
    "velto.ver": "[info]\nplatform=linux\n",
    "mirror/admin.ver": "[base_module]\n",
    "mirror/mod_base.nup": "base package\n",
    "mirror/mod_inc.nup": "incremental package\n",
}

INSTALLED_MODES = {
    "velto": 0o755, "veltoumc": 0o755, "veltoupd": 0o755,
    "README.install": 0o644, "README.velto": 0o644, "README.update": 0o644,
    "update": 0o755, "velto.auth": 0o600, "velto.ver": 0o644,
}


SEEDED = b"Copying new files into mirror directory... ok\n"


def again_output(seeded=b""):
    """Output of a run over a complete earlier installation."""
    return (WELCOME + b"Looking for previous VELTO installations... found\n"
            b"Reading settings from old 'update' script... OK\n"
            b"Copying files... ok\n"
            b"Writing new update script... ok\n"
            b"Updating virus signature files... ok\n" + seeded + COMPLETE)


def fresh_output(label=b"Installing", seeded=SEEDED,
                 found=b"none found\n", applied=b"ok\n"):
    return (WELCOME + b"Looking for previous VELTO installations... " + found +
            b"Copying files... ok\n"
            b"Writing new update script... ok\n"
            b"Writing new control file... ok\n" +
            label + b" virus signature files... " + applied + seeded + COMPLETE)


class InstallTest(TempDirTest):

    def setUp(self):
        super().setUp()
        self.pkg = self.path("pkg")
        for name, data in PACKAGE.items():
            write(os.path.join(self.pkg, name), data)
        self.inst = self.path("inst")

    def install(self, answer=None, status=0):
        if answer is None:
            answer = self.inst
        if status is not None:
            write(os.path.join(self.pkg, "status"), str(status))
        return run([prog("install")], cwd=self.pkg, stdin=answer.encode() + b"\n")

    def mode(self, *parts):
        return stat.S_IMODE(os.stat(os.path.join(self.inst, *parts)).st_mode)

    def setting_lines(self):
        return [line for line in read(os.path.join(self.inst, "update")).split(b"\n")
                if line.split(b"=")[0] in (b"authfile", b"server", b"veltodir", b"mirrordir")]

    def test_fresh_installation(self):
        rc, out, err = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertEqual(out, fresh_output())
        self.assertEqual(err, b"")
        for name, mode in INSTALLED_MODES.items():
            self.assertEqual(self.mode(name), mode, name)
            if name != "update":
                self.assertEqual(read(os.path.join(self.inst, name)), PACKAGE[name].encode())
        inst = self.inst.encode() + b"/"
        self.assertEqual(read(os.path.join(self.inst, "update")),
                         b"#!/bin/sh\n# update script template\n"
                         b"authfile=" + inst + b"velto.auth\n"
                         b"server=update.velto.example\n"
                         b"veltodir=" + inst + b"\n"
                         b"mirrordir=" + inst + b"mirror\n"
                         b" server=indented.example\n"
                         b"#server=commented.example\n"
                         b"server=update.velto.example\n"
                         b"echo done\n")
        for name in ("admin.ver", "mod_base.nup", "mod_inc.nup"):
            self.assertEqual(read(os.path.join(self.inst, "mirror", name)),
                             PACKAGE["mirror/" + name].encode())
            self.assertEqual(self.mode("mirror", name), 0o644)
        self.assertEqual(self.mode("mirror"), 0o755)
        # The applier ran from the package with its mirror, and its output
        # went nowhere: not into a file it might open.
        log = read(os.path.join(self.inst, "veltoupd.log")).decode()
        self.assertEqual(log, f"args=mirror/ -update\ncwd={self.pkg}\n"
                              "stdout=/dev/null\nstderr=/dev/null\n")

    def test_directory_is_taken_as_typed_and_gets_its_slash(self):
        rc, out, _ = run([prog("install")], cwd=self.pkg, stdin=b"../inst/\r\n")
        self.assertEqual(rc, 0)
        self.assertEqual(out, fresh_output(seeded=b""))
        self.assertIn(b"veltodir=../inst/", self.setting_lines())
        self.assertIn(b"mirrordir=../inst/mirror", self.setting_lines())

    def test_second_run_carries_settings_over_and_keeps_control_file(self):
        self.install(status=2)
        write(os.path.join(self.inst, "velto.ver"), "operator's control file\n")
        write(os.path.join(self.inst, "update"),
              "authfile=/etc/velto.auth # the real one\n"
              "  server=ignored.example\n"
              "server=mirror.example.net\n"
              "veltodir=/elsewhere/\n"
              "mirrordir=/elsewhere/mirror\n", mode=0o700)
        write(os.path.join(self.inst, "velto.auth"), "username=bob\n", mode=0o640)
        os.remove(os.path.join(self.inst, "mirror", "mod_inc.nup"))

        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertEqual(out, again_output())
        inst = self.inst.encode() + b"/"
        self.assertEqual(self.setting_lines(),
                         [b"authfile=/etc/velto.auth", b"server=mirror.example.net",
                          b"veltodir=" + inst, b"mirrordir=" + inst + b"mirror",
                          b"server=mirror.example.net"])
        self.assertEqual(self.mode("update"), 0o755)
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), b"operator's control file\n")
        # The operator's auth file is never replaced, even though the script
        # names another one that does not exist.
        self.assertEqual(read(os.path.join(self.inst, "velto.auth")), b"username=bob\n")
        self.assertEqual(self.mode("velto.auth"), 0o640)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "mirror", "mod_inc.nup")))

    def test_https_server_is_carried_over_as_written(self):
        self.install(status=2)
        server = b"server=https://[2001:db8::1]:8443/velto"
        write(os.path.join(self.inst, "update"), server + b"\n", mode=0o700)
        rc, _, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertIn(server, self.setting_lines())

    def test_old_script_without_authfile_keeps_template_line(self):
        os.makedirs(self.inst)
        write(os.path.join(self.inst, "velto"), "old scanner")
        write(os.path.join(self.inst, "velto.ver"), "kept\n")
        write(os.path.join(self.inst, "update"), "server=\n")
        rc, out, _ = self.install(status=1)
        self.assertEqual(rc, 0)
        self.assertIn(b"found\nReading settings from old 'update' script... OK\n", out)
        lines = self.setting_lines()
        self.assertEqual(lines[:2], [b"authfile=/template/velto.auth",
                                     b"server=update.velto.example"])
        # The script names no auth file that exists, so the template comes
        # in, readable by root only.
        self.assertEqual(self.mode("velto.auth"), 0o600)

    def test_velto_without_script_is_corrupted_and_gets_defaults(self):
        os.makedirs(self.inst)
        write(os.path.join(self.inst, "velto"), "old scanner")
        write(os.path.join(self.inst, "velto.ver"), "kept\n")
        rc, out, _ = self.install(status=4)
        self.assertEqual(rc, 0)
        self.assertEqual(out, WELCOME + b"Looking for previous VELTO installations... "
                         b"found but probably corrupted\n"
                         b"Copying files... ok\n"
                         b"Writing new update script... ok\n"
                         b"Updating virus signature files... ok\n"
                         b"Copying new files into mirror directory... ok\n" + COMPLETE)
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), b"kept\n")
        self.assertEqual(self.setting_lines()[0],
                         b"authfile=" + self.inst.encode() + b"/velto.auth")

    def test_control_file_without_velto_is_replaced(self):
        os.makedirs(self.inst)
        write(os.path.join(self.inst, "velto.ver"), "stale\n")
        rc, out, _ = self.install(status=2)
        self.assertEqual(out, fresh_output())
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), PACKAGE["velto.ver"].encode())

    def test_unusable_directory_stops_with_1(self):
        write(self.path("plain"), "a file")
        cases = [
            (self.path("plain"),
             b"Error: '" + self.path("plain").encode() + b"' exists but is not a directory\n"),
            (self.path("no", "such", "parent"), b"Error: could not create VELTO directory\n"),
            ("/" + "d" * 600, b"Error: VELTO directory name is too long (at most 500 characters)\n"),
        ]
        for answer, message in cases:
            with self.subTest(answer=answer[:40]):
                rc, out, _ = self.install(answer)
                self.assertEqual(rc, 1)
                self.assertEqual(out, WELCOME + message)
        self.assertFalse(os.path.exists(self.path("no")))

    def test_applier_outcomes(self):
        cases = [(0, b"ok\n", b""), (1, b"ok\n", b""), (2, b"ok\n", SEEDED),
                 (3, b"ok\n", SEEDED), (4, b"ok\n", SEEDED), (99, b"ok\n", b""),
                 (100, b"failed\n", b""), (109, b"failed\n", b""), (253, b"failed\n", b""),
                 ("signal", b"failed\n", b"")]
        for status, applied, seed in cases:
            with self.subTest(status=status):
                self.inst = self.path(f"inst{status}")
                rc, out, _ = self.install(status=status)
                self.assertEqual(rc, 0)
                self.assertEqual(out, fresh_output(applied=applied, seeded=seed))
                self.assertEqual(bool(os.listdir(os.path.join(self.inst, "mirror"))), bool(seed))

    def test_applier_that_cannot_start_fails(self):
        write(os.path.join(self.pkg, "veltoupd"), "not a program\n")
        rc, out, _ = self.install()
        self.assertEqual(out, fresh_output(applied=b"failed\n", seeded=b""))

    def test_mirror_directory_outcomes(self):
        write(os.path.join(self.inst, "mirror"), "a file in the way")
        rc, out, _ = self.install(status=2)
        # mkdir fails with EEXIST: the mirror counts as present, nothing copied.
        self.assertEqual(out, fresh_output(seeded=b""))
        # An old script's mirror directory elsewhere does not matter: the new
        # script names the installation's own, and that one is seeded.
        os.remove(os.path.join(self.inst, "mirror"))
        write(os.path.join(self.inst, "update"), "mirrordir=" + self.path("elsewhere") + "\n")
        write(os.path.join(self.inst, "velto.ver"), "kept\n")
        rc, out, _ = self.install(status=2)
        self.assertEqual(out, again_output(SEEDED))
        self.assertTrue(os.path.isfile(os.path.join(self.inst, "mirror", "mod_inc.nup")))
        self.assertFalse(os.path.exists(self.path("elsewhere")))

    def test_missing_package_files(self):
        os.remove(os.path.join(self.pkg, "README.velto"))
        os.remove(os.path.join(self.pkg, "velto.ver"))
        os.remove(os.path.join(self.pkg, "mirror", "mod_inc.nup"))
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertEqual(out, WELCOME + b"Looking for previous VELTO installations... none found\n"
                         b"Copying files... \nREADME.velto - could not open, check if install "
                         b"package unpacked correctly\n"
                         b"\nSome files were not copied. Installation may be incomplete!\n"
                         b"Writing new update script... ok\n"
                         b"Writing new control file... \nvelto.ver - could not open, check if "
                         b"install package unpacked correctly\n"
                         b"\nWARNING: Updating will not work properly if control file is not "
                         b"present\n"
                         b"Installing virus signature files... ok\n"
                         b"Copying new files into mirror directory... \nmirror/mod_inc.nup - "
                         b"could not open, check if install package unpacked correctly\n"
                         b"\nError occured during copying update files\n" + COMPLETE)
        self.assertTrue(os.path.isfile(os.path.join(self.inst, "README.install")))
        self.assertTrue(os.path.isfile(os.path.join(self.inst, "README.update")))

    def test_missing_template(self):
        os.remove(os.path.join(self.pkg, "update"))
        rc, out, _ = self.install(status=2)
        self.assertIn(b"Writing new update script... failed\n"
                      b"Error: could not open template of update script\n"
                      b"Writing new control file... ok\n", out)
        self.assertTrue(out.endswith(COMPLETE))

    def test_script_that_cannot_be_written(self):
        os.makedirs(os.path.join(self.inst, "update"))
        rc, out, _ = self.install(status=2)
        self.assertIn(b"Writing new update script... failed\nError: could not create update "
                      b"script in '" + self.inst.encode() + b"/'\n", out)

    def test_script_on_a_full_disk(self):
        # A full disk while writing it is a failure too, not "ok".
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full (FreeBSD has none)")
        os.makedirs(self.inst)
        os.symlink("/dev/full", os.path.join(self.inst, "update"))
        rc, out, _ = self.install(status=2)
        self.assertIn(b"Writing new update script... failed\nError: could not write update "
                      b"script in '" + self.inst.encode() + b"/'\n", out)

    def test_existing_files_get_exactly_the_new_content(self):
        os.makedirs(self.inst)
        write(os.path.join(self.inst, "README.velto"), "x" * 100000, mode=0o600)
        self.install(status=2)
        self.assertEqual(read(os.path.join(self.inst, "README.velto")), b"scanner notes\n")
        self.assertEqual(self.mode("README.velto"), 0o600)

    def test_installing_into_the_package_itself_keeps_its_files(self):
        # Unpacked where it is to be installed: every file is its own
        # destination and must come through whole, the template included.
        self.inst = self.pkg
        for name in ("velto", "veltoumc", "veltoupd"):
            os.chmod(os.path.join(self.pkg, name), 0o755)
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertEqual(out, again_output())
        for name in ("velto", "veltoumc", "veltoupd", "README.install", "README.velto",
                     "README.update", "velto.auth", "velto.ver"):
            self.assertEqual(read(os.path.join(self.pkg, name)), PACKAGE[name].encode(), name)
        script = read(os.path.join(self.pkg, "update"))
        inst = self.pkg.encode() + b"/"
        self.assertIn(b"\nveltodir=" + inst + b"\nmirrordir=" + inst + b"mirror\n", script)
        self.assertTrue(script.endswith(b"#server=commented.example\n"
                                        b"server=second.example\necho done\n"), script)
        self.assertEqual(self.mode("update"), 0o755)

    def test_large_file_is_copied_whole(self):
        data = bytes(range(256)) * 1300  # more than two copy blocks
        write(os.path.join(self.pkg, "velto"), data)
        self.install(status=2)
        self.assertEqual(read(os.path.join(self.inst, "velto")), data)

    def test_read_error_counts_as_failed_copy(self):
        os.remove(os.path.join(self.pkg, "README.update"))
        os.makedirs(os.path.join(self.pkg, "README.update"))  # opens, but cannot be read
        rc, out, _ = self.install(status=2)
        self.assertIn(b"Copying files... \nREADME.update - read error, '" + self.inst.encode() +
                      b"/README.update' not written\n"
                      b"Some files were not copied. Installation may be incomplete!\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "README.update")))

    def test_destination_in_the_way(self):
        os.makedirs(os.path.join(self.inst, "README.install"))
        rc, out, _ = self.install(status=2)
        self.assertIn(b"Copying files... \nREADME.install - could not create this file in '" +
                      self.inst.encode() + b"/'\nSome files were not copied.", out)

    def test_running_program_is_not_replaced(self):
        os.makedirs(self.inst)
        busy = os.path.join(self.inst, "veltoupd")
        shutil.copy("/bin/sleep", busy)
        # Popen returns once the exec has succeeded (it waits for its
        # close-on-exec error pipe), so the program runs from here on.
        sleeper = subprocess.Popen([busy, "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertIn(b"Copying files... \nveltoupd - file is locked for write access because it "
                      b"is used\nSome files were not copied. Installation may be incomplete!\n"
                      b"Writing new update script... ok\n", out)
        self.assertTrue(out.endswith(COMPLETE))
        self.assertEqual(read(busy), read("/bin/sleep"))

    def test_answer_of_blanks_is_a_directory_name(self):
        rc, out, _ = run([prog("install")], cwd=self.pkg, stdin=b"  \n")
        self.assertEqual(rc, 0)
        self.assertTrue(os.path.isdir(os.path.join(self.pkg, "  ")))
