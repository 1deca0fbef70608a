"""install as an operator meets it: the dialogue on standard input, the files
it leaves in the installation directory, the run of the update applier.

The package's veltoupd is a small shell script that records how it was
started and exits with a chosen status, so that every outcome of the
applier can be shown."""
import os
import re
import shutil
import stat
import subprocess

from faults import HAVE_STRACE, nth_call, run_with_fault, trace_calls
from vtest import TempDirTest, prog, read, run, snapshot, write

WELCOME = (b"\nThis program will install VELTO (even over existing installation)\n\n"
           b"Where would you like install VELTO [/usr/local/velto]: ")
COMPLETE = b"\nInstallation complete\n"
# What follows it: what to fill in next.
NEXT_STEPS = re.compile(rb"\nBefore the first update:\n"
                        rb"  - name your update server in the line \"server=[^\n]*\" of '[^\n]*update'\n"
                        rb"  - put its user name and password into '[^\n]*'\n"
                        rb"Then run '[^\n]*update', by hand or every night \(see README.update\).\n$")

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


def make_package(pkg):
    """An unpacked install package in pkg, the installer included."""
    for name, data in PACKAGE.items():
        write(os.path.join(pkg, name), data)
    shutil.copy(prog("install"), os.path.join(pkg, "install"))


class InstallTest(TempDirTest):

    def setUp(self):
        super().setUp()
        self.pkg = self.path("pkg")
        make_package(self.pkg)
        self.inst = self.path("inst")

    def install(self, answer=None, status=0, program="./install", cwd=None):
        """Run the package's installer as an operator does: ./install in
        the package, the answer on standard input."""
        if answer is None:
            answer = self.inst
        if status is not None:
            write(os.path.join(self.pkg, "status"), str(status))
        return run([program], cwd=cwd or self.pkg, stdin=answer.encode() + b"\n")

    def assertDialogue(self, out, want):
        """out is the dialogue want, ending in "Installation complete", and
        after it what to fill in next."""
        self.assertEqual(out[:len(want)], want)
        self.assertRegex(out[len(want):], NEXT_STEPS)

    def mode(self, *parts):
        return stat.S_IMODE(os.stat(os.path.join(self.inst, *parts)).st_mode)

    def setting_lines(self):
        return [line for line in read(os.path.join(self.inst, "update")).split(b"\n")
                if line.split(b"=")[0] in (b"authfile", b"server", b"veltodir", b"mirrordir")]

    def test_fresh_installation(self):
        rc, out, err = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertDialogue(out, fresh_output())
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

    def test_says_what_to_fill_in_next(self):
        # After the dialogue: the server the script names and the auth file,
        # as this installation has them, carried over from an earlier one.
        inst = self.inst + "/"
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertEqual(out[len(fresh_output()):].decode(), (
            "\nBefore the first update:\n"
            "  - name your update server in the line \"server=update.velto.example\" of "
            "'%supdate'\n"
            "  - put its user name and password into '%svelto.auth'\n"
            "Then run '%supdate', by hand or every night (see README.update).\n") % (
                inst, inst, inst))
        write(os.path.join(self.inst, "update"), "authfile=/etc/velto.auth\n"
              "server=mirror.example.net\n")
        rc, out, _ = self.install(status=1)
        self.assertEqual(rc, 0)
        self.assertIn(b"\"server=mirror.example.net\" of '%supdate'\n  - put its user name and "
                      b"password into '/etc/velto.auth'\n" % inst.encode(), out)

    def test_an_argument_installs_nothing(self):
        usage = (b"Usage: install\n"
                 b"Installs VELTO from the unpacked install package it belongs to. It takes no\n"
                 b"arguments: it asks for the installation directory on standard input.\n")
        for args in (["--help"], ["-h"], [self.inst], ["--prefix", self.inst]):
            with self.subTest(args=args):
                rc, out, err = run(["./install"] + args, cwd=self.pkg,
                                   stdin=self.inst.encode() + b"\n")
                self.assertEqual((rc, out, err), (1, usage, b""))
                self.assertFalse(os.path.exists(self.inst))
                self.assertFalse(os.path.exists(os.path.join(self.pkg, "veltoupd.log")))

    def test_directory_is_taken_as_typed_and_gets_its_slash(self):
        rc, out, _ = run(["./install"], cwd=self.pkg, stdin=b"../inst/\r\n")
        self.assertEqual(rc, 0)
        self.assertDialogue(out, fresh_output())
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
        # The mirror has been in use since: left alone.
        write(os.path.join(self.inst, "mirror", "mod_inc.nup"), "a newer package\n")

        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertDialogue(out, again_output())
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
        self.assertEqual(read(os.path.join(self.inst, "mirror", "mod_inc.nup")),
                         b"a newer package\n")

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
        self.assertDialogue(out, WELCOME + b"Looking for previous VELTO installations... "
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
        self.assertDialogue(out, fresh_output())
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), PACKAGE["velto.ver"].encode())

    def test_unusable_directory_stops_with_1(self):
        write(self.path("plain"), "a file")
        cases = [
            (self.path("plain"),
             b"Error: '" + self.path("plain").encode() + b"' exists but is not a directory\n"),
            (self.path("no", "such", "parent"), b"Error: could not create VELTO directory\n"),
                ("/" + "d" * 600, b"Error: VELTO directory name is too long (at most 500 characters)\n"),
        ]
        # The update script's settings end a value at these, so the next
        # installation would read back a cut path.
        unfit = [(" ", b"a blank"), ("\t", b"a tab"), ("'", b"a quote"), ('"', b"a quote"),
                 ("\\", b"a backslash"), ("\r", b"a carriage return"), ("#", b"a '#'"),
                 ("\v", b"a vertical tab"), ("\f", b"a form feed")]
        for char, name in unfit:
            cases.append((self.path("my" + char + "velto"),
                          b"Error: VELTO directory name contains " + name +
                          b", which the settings of the update script cannot hold\n"))
        cases.append(("  ", b"Error: VELTO directory name contains a blank, which the settings "
                            b"of the update script cannot hold\n"))
        for answer, message in cases:
            with self.subTest(answer=answer[:40]):
                rc, out, _ = self.install(answer)
                self.assertEqual(rc, 1)
                self.assertEqual(out, WELCOME + message)
        self.assertFalse(os.path.exists(self.path("no")))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["pkg", "plain"])
        self.assertNotIn("  ", os.listdir(self.pkg))

    def test_applier_outcomes(self):
        # (status of the applier, its line, the installer's status). The new
        # mirror is seeded whatever the applier did.
        cases = [(0, b"ok\n", 0), (1, b"ok\n", 0), (2, b"ok\n", 0), (3, b"ok\n", 0),
                 (4, b"ok\n", 0), (99, b"ok\n", 0), (100, b"failed\n", 2),
                 (109, b"failed\n", 2), (253, b"failed\n", 2), ("signal", b"failed\n", 2)]
        for status, applied, want in cases:
            with self.subTest(status=status):
                self.inst = self.path(f"inst{status}")
                rc, out, _ = self.install(status=status)
                self.assertEqual(rc, want)
                self.assertDialogue(out, fresh_output(applied=applied))
                self.assertEqual(sorted(os.listdir(os.path.join(self.inst, "mirror"))),
                                 ["admin.ver", "mod_base.nup", "mod_inc.nup"])

    def test_applier_that_cannot_start_fails(self):
        write(os.path.join(self.pkg, "veltoupd"), "not a program\n")
        rc, out, _ = self.install()
        self.assertEqual(rc, 2)
        self.assertDialogue(out, fresh_output(applied=b"failed\n"))

    def test_mirror_directory_outcomes(self):
        write(os.path.join(self.inst, "mirror"), "a file in the way")
        rc, out, _ = self.install(status=2)
        # mkdir fails with EEXIST, and what is there cannot be read as a
        # directory: said with the cause, a failed step.
        self.assertEqual(rc, 2)
        self.assertDialogue(out, fresh_output(seeded=b"Error: could not read mirror directory '" +
                                           self.inst.encode() + b"/mirror': Not a directory\n"))
        # An old script's mirror directory elsewhere does not matter: the new
        # script names the installation's own, and that one is seeded.
        os.remove(os.path.join(self.inst, "mirror"))
        write(os.path.join(self.inst, "update"), "mirrordir=" + self.path("elsewhere") + "\n")
        write(os.path.join(self.inst, "velto.ver"), "kept\n")
        rc, out, _ = self.install(status=2)
        self.assertDialogue(out, again_output(SEEDED))
        self.assertTrue(os.path.isfile(os.path.join(self.inst, "mirror", "mod_inc.nup")))
        self.assertFalse(os.path.exists(self.path("elsewhere")))

    def test_unseeded_mirror_is_seeded_and_one_in_use_left_alone(self):
        mirror = os.path.join(self.inst, "mirror")
        seeded = {name: PACKAGE["mirror/" + name].encode()
                  for name in ("admin.ver", "mod_base.nup", "mod_inc.nup")}

        def seeding_left(*names):
            """The mirror as a seeding killed after copying names left it."""
            def make():
                for name in names:
                    write(os.path.join(mirror, name), seeded[name])
            return make

        def in_use(name, data):
            def make():
                seeding_left(*seeded)()
                write(os.path.join(mirror, name), data)
            return make

        # (case, how the mirror is made, seeded again?)
        cases = [
            # An earlier installation that failed, as earlier versions left it.
            ("empty", lambda: None, True),
            ("a package without the index", seeding_left("mod_base.nup"), True),
            # Earlier versions wrote the index first.
            ("the index and one package", seeding_left("admin.ver", "mod_base.nup"), True),
            ("seeded whole", seeding_left(*seeded), False),
            ("a package fetched since", in_use("mod_inc.nup", b"a newer package\n"), False),
            ("another package beside them", in_use("velto_linux.nup", b"environment\n"), False),
            ("only another package", lambda: write(os.path.join(mirror, "x.nup"), b"x\n"), False),
        ]
        self.install(status=2)
        for name, make, again in cases:
            with self.subTest(name):
                shutil.rmtree(mirror)
                os.mkdir(mirror)
                make()
                before = snapshot(mirror)
                rc, out, _ = self.install(status=2)
                self.assertEqual(rc, 0)
                self.assertDialogue(out, again_output(SEEDED if again else b""))
                if again:
                    self.assertEqual({n: read(os.path.join(mirror, n))
                                      for n in os.listdir(mirror)}, seeded)
                else:
                    self.assertEqual(snapshot(mirror), before)

    def test_unreadable_mirror_is_said_and_fails_the_step(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        self.install(status=2)
        mirror = os.path.join(self.inst, "mirror")

        def left_by_a_killed_seeding():
            shutil.rmtree(mirror)
            os.mkdir(mirror)
            write(os.path.join(mirror, "mod_base.nup"), PACKAGE["mirror/mod_base.nup"])

        cmd, answer = ["./install"], self.inst.encode() + b"\n"
        # (call, where: text of its traced line, error, what is printed)
        cases = [
            ("openat", '"%s"' % mirror, "EACCES",
             "Error: could not read mirror directory '%s': Permission denied\n" % mirror),
            ("getdents64", "<%s>" % mirror, "EIO",
             "Error: could not read mirror directory '%s': Input/output error\n" % mirror),
            ("read", "<%s/mod_base.nup>" % mirror, "EIO",
             "Error: could not read '%s/mod_base.nup': Input/output error\n" % mirror),
        ]
        for syscall, where, error, said in cases:
            with self.subTest(syscall=syscall):
                left_by_a_killed_seeding()
                calls = trace_calls(cmd, [syscall], cwd=self.pkg, stdin=answer)
                nth = nth_call(calls, syscall, where)
                self.assertIsNotNone(nth, calls[-5:])
                left_by_a_killed_seeding()
                rc, out, _ = run_with_fault(cmd, syscall, error, nth, cwd=self.pkg, stdin=answer)
                self.assertEqual(rc, 2, out)
                self.assertDialogue(out, again_output(said.encode()))
                self.assertEqual(os.listdir(mirror), ["mod_base.nup"])

    def test_incomplete_package_is_refused(self):
        # Missing files are named before anything is asked or touched.
        os.remove(os.path.join(self.pkg, "README.velto"))
        os.remove(os.path.join(self.pkg, "update"))
        os.remove(os.path.join(self.pkg, "mirror", "mod_inc.nup"))
        os.remove(os.path.join(self.pkg, "velto.ver"))
        os.makedirs(os.path.join(self.pkg, "velto.ver"))
        rc, out, err = self.install(status=2)
        self.assertEqual((rc, err), (1, b""))
        self.assertEqual(out, b"Error: the install package in './' is incomplete:\n"
                              b"  README.velto: No such file or directory\n"
                              b"  update: No such file or directory\n"
                              b"  velto.ver: not a regular file\n"
                              b"  mirror/mod_inc.nup: No such file or directory\n")
        self.assertFalse(os.path.exists(self.inst))

    def test_package_is_the_installers_own_directory(self):
        # Started by full path from a directory that holds files of the same
        # names (another package, or planted ones), the installer takes its
        # own package and never runs the veltoupd it finds here.
        elsewhere = self.path("elsewhere")
        for name in PACKAGE:
            write(os.path.join(elsewhere, name), "planted\n", mode=0o755)
        write(os.path.join(elsewhere, "veltoupd"), "#!/bin/sh\ntouch planted-ran\nexit 2\n",
              mode=0o755)
        # A relative answer is taken from where the installer was started.
        os.makedirs(os.path.join(elsewhere, "rel"))
        write(os.path.join(elsewhere, "status"), "2")  # the stand-in reads it from its cwd
        rc, out, _ = self.install(answer="rel/inst", status=2,
                                  program=os.path.join(self.pkg, "install"), cwd=elsewhere)
        self.assertEqual(rc, 0, out)
        self.assertDialogue(out, fresh_output())
        self.inst = os.path.join(elsewhere, "rel", "inst")
        for name in ("velto", "README.update", "velto.ver", "mirror/mod_base.nup"):
            self.assertEqual(read(os.path.join(self.inst, name)), PACKAGE[name].encode(), name)
        self.assertIn(b"veltodir=rel/inst/", self.setting_lines())
        self.assertFalse(os.path.exists(os.path.join(elsewhere, "planted-ran")))
        log = read(os.path.join(self.inst, "veltoupd.log")).decode()
        self.assertEqual(log.split("\n")[:2], [f"args={self.pkg}/mirror/ -update",
                                               f"cwd={elsewhere}"])

        # A package directory without its files is refused, whatever the
        # current directory holds.
        lone = self.path("lone")
        shutil.copytree(self.pkg, lone)
        for name in ("velto", "veltoumc", "update", "mirror/admin.ver"):
            os.remove(os.path.join(lone, name))
        rc, out, _ = self.install(answer=self.path("other"), program=os.path.join(lone, "install"),
                                  cwd=self.pkg)
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"Error: the install package in '" + lone.encode() +
                         b"/' is incomplete:\n"
                         b"  velto: No such file or directory\n"
                         b"  veltoumc: No such file or directory\n"
                         b"  update: No such file or directory\n"
                         b"  mirror/admin.ver: No such file or directory\n")
        self.assertFalse(os.path.exists(self.path("other")))

        # Found on the PATH by its bare name, it takes the current directory.
        env = dict(os.environ, PATH=self.pkg + os.pathsep + os.environ.get("PATH", ""))
        rc, out, _ = run(["install"], cwd=self.pkg, env=env,
                         stdin=self.path("bare").encode() + b"\n")
        self.assertEqual(rc, 0, out)
        self.assertEqual(read(os.path.join(self.path("bare"), "velto")), PACKAGE["velto"].encode())

    def test_unreadable_answer_stops_with_1(self):
        # A read error on standard input is no answer: nothing is installed,
        # least of all into the default directory.
        fd = os.open(self.tmp, os.O_RDONLY)  # reading a directory fails (EISDIR)
        self.addCleanup(os.close, fd)
        p = subprocess.run(["./install"], cwd=self.pkg, stdin=fd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, WELCOME + b"Error: could not read the VELTO directory from "
                                             b"standard input: Is a directory\n")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["pkg"])

    def test_script_that_cannot_be_written(self):
        os.makedirs(os.path.join(self.inst, "update"))
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 2)
        self.assertIn(b"Writing new update script... failed\nError: could not create update "
                      b"script in '" + self.inst.encode() + b"/'\n", out)
        self.assertEqual(os.listdir(os.path.join(self.inst, "update")), [])
        self.assertEqual([n for n in os.listdir(self.inst) if n.startswith(".")], [])

    def test_pre_created_files_are_replaced_with_the_listed_owner_and_mode(self):
        # Files another user put into the target before the installation,
        # or left open to all, are not kept: each is a new file of the
        # running user with the mode of the list.
        if os.geteuid() != 0:
            self.skipTest("needs root to give files to another user")
        os.makedirs(self.inst)
        for name in ("velto", "veltoumc", "README.install", "README.velto"):
            write(os.path.join(self.inst, name), "x" * 100000, mode=0o777)
            os.chown(os.path.join(self.inst, name), 65534, 65534)
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0, out)
        for name in ("velto", "veltoumc", "README.install", "README.velto"):
            st = os.stat(os.path.join(self.inst, name))
            self.assertEqual((st.st_uid, st.st_gid), (os.geteuid(), os.getegid()), name)
            self.assertEqual(stat.S_IMODE(st.st_mode), INSTALLED_MODES[name], name)
            self.assertEqual(read(os.path.join(self.inst, name)), PACKAGE[name].encode())

    def test_existing_files_get_exactly_the_new_content(self):
        os.makedirs(self.inst)
        write(os.path.join(self.inst, "README.velto"), "x" * 100000, mode=0o600)
        self.install(status=2)
        self.assertEqual(read(os.path.join(self.inst, "README.velto")), b"scanner notes\n")
        self.assertEqual(self.mode("README.velto"), 0o644)

    def test_installing_into_the_package_itself_keeps_its_files(self):
        # Unpacked where it is to be installed: every file is its own
        # destination and must come through whole, the template included.
        self.inst = self.pkg
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertDialogue(out, again_output())
        for name in ("velto", "veltoumc", "veltoupd", "README.install", "README.velto",
                     "README.update", "velto.auth", "velto.ver"):
            self.assertEqual(read(os.path.join(self.pkg, name)), PACKAGE[name].encode(), name)
        for name, mode in INSTALLED_MODES.items():
            self.assertEqual(self.mode(name), mode, name)  # velto.auth 0600 here too
        script = read(os.path.join(self.pkg, "update"))
        inst = self.pkg.encode() + b"/"
        self.assertIn(b"\nveltodir=" + inst + b"\nmirrordir=" + inst + b"mirror\n", script)
        self.assertTrue(script.endswith(b"#server=commented.example\n"
                                        b"server=second.example\necho done\n"), script)
        self.assertEqual([n for n in os.listdir(self.pkg) if n.startswith(".")], [])

    def test_large_file_is_copied_whole(self):
        data = bytes(range(256)) * 1300  # more than two copy blocks
        write(os.path.join(self.pkg, "velto"), data)
        self.install(status=2)
        self.assertEqual(read(os.path.join(self.inst, "velto")), data)

    def test_destination_in_the_way(self):
        os.makedirs(os.path.join(self.inst, "README.install"))
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 2)
        self.assertIn(b"Copying files... \nREADME.install - could not create this file in '" +
                      self.inst.encode() + b"/'\nSome files were not copied.", out)
        self.assertEqual([n for n in os.listdir(self.inst) if n.startswith(".")], [])

    def test_running_program_is_replaced(self):
        # The new file takes the name; the running one keeps its own.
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
        self.assertDialogue(out, fresh_output())
        self.assertEqual(read(busy), STAND_IN.encode())
        self.assertIsNone(sleeper.poll())

    def test_leftovers_of_a_killed_run_are_removed(self):
        # A killed installer leaves its temporary file beside a destination;
        # the next run removes exactly those, nothing that only looks alike.
        os.makedirs(os.path.join(self.inst, "mirror"))
        cases = [  # (name, kind, removed?)
            (".velto.a1B2c3", "file", True),
            (".update.ZZZZZZ", "file", True),
            (".README.velto.000000", "file", True),
            (".velto.ver.Qw3rty", "file", True),
            ("mirror/.mod_inc.nup.abcdef", "file", True),
            (".velto.abc12", "file", False),        # five characters
            (".velto.abc1234", "file", False),      # seven
            (".velto.ab-def", "file", False),       # not a letter or digit
            (".veltoX.abcdef", "file", False),      # another name
            (".operator.abcdef", "file", False),    # not a file it installs
            ("velto.abcdef", "file", False),        # no leading dot
            (".velto.dirdir", "directory", False),
            (".velto.linkln", "link", False),
        ]
        write(self.path("target"), "the link's target\n")
        for name, kind, _ in cases:
            path = os.path.join(self.inst, name)
            if kind == "file":
                write(path, "left over\n")
            elif kind == "directory":
                os.makedirs(path)
            else:
                os.symlink(self.path("target"), path)
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0, out)
        for name, kind, removed in cases:
            self.assertEqual(not os.path.lexists(os.path.join(self.inst, name)), removed, name)
        self.assertEqual(read(self.path("target")), b"the link's target\n")
        # The mirror held only a leftover of a killed seeding: empty, so seeded.
        self.assertDialogue(out, fresh_output())
        self.assertEqual(sorted(os.listdir(os.path.join(self.inst, "mirror"))),
                         ["admin.ver", "mod_base.nup", "mod_inc.nup"])

    def test_public_key_and_signatures_come_along(self):
        # velto.pub comes in when the installation has none, like the auth
        # file; the mirror is seeded with each package's signature.
        write(os.path.join(self.pkg, "velto.pub"), "untrusted comment: vendor key\nRWQ=\n")
        write(os.path.join(self.pkg, "mirror", "mod_base.nup.minisig"), "base signature\n")
        write(os.path.join(self.pkg, "mirror", "mod_inc.nup.minisig"), "inc signature\n")
        rc, out, _ = self.install(status=2)
        self.assertEqual(rc, 0)
        self.assertDialogue(out, fresh_output())
        self.assertEqual(read(os.path.join(self.inst, "velto.pub")),
                         b"untrusted comment: vendor key\nRWQ=\n")
        self.assertEqual(self.mode("velto.pub"), 0o644)
        for name in ("mod_base.nup.minisig", "mod_inc.nup.minisig"):
            self.assertEqual(read(os.path.join(self.inst, "mirror", name)),
                             read(os.path.join(self.pkg, "mirror", name)))
            self.assertEqual(self.mode("mirror", name), 0o644)
        # The operator's own keys are kept on the next installation.
        write(os.path.join(self.inst, "velto.pub"), "operator's keys\n", mode=0o640)
        rc, out, _ = self.install(status=1)
        self.assertEqual(rc, 0)
        self.assertDialogue(out, again_output())
        self.assertEqual(read(os.path.join(self.inst, "velto.pub")), b"operator's keys\n")
        self.assertEqual(self.mode("velto.pub"), 0o640)
