"""The shell scripts: plain POSIX sh (checkbashisms, dash -n), and setup's
FreeBSD road run against stand-ins for uname, id and pkg."""
import importlib.util
import os
import re
import shutil

from vtest import SOURCE, TempDirTest, read, run, write

# What the build and the tests use on FreeBSD, by pkg name.
FREEBSD_NEEDS = ["cmake-core", "pkgconf", "libunrar", "libdeflate", "googletest", "benchmark",
                 "nginx", "python3", "curl", "minisign", "tinyproxy", "checkbashisms", "dash"]


# The first line of a script run by the system's sh.
SH_LINE = re.compile(rb"#! ?(/bin/sh|/usr/bin/env sh)(\s|$)")


def shell_scripts():
    """Every file of the source tree run by sh (#!/bin/sh), build trees and
    the repository's own folder left out."""
    found = []
    for top, dirs, files in os.walk(SOURCE):
        dirs[:] = sorted(d for d in dirs if d != ".git" and
                         not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for name in sorted(files):
            path = os.path.join(top, name)
            if not os.path.islink(path) and SH_LINE.match(read(path)[:32]):
                found.append(path)
    return found


def embedded_scripts(folder):
    """The sh scripts that sample/mksample.py writes into the packages it
    builds (the setup program, the scanner stand-in), as files in folder."""
    spec = importlib.util.spec_from_file_location(
        "mksample", os.path.join(SOURCE, "sample", "mksample.py"))
    mksample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mksample)
    found = []
    for name, value in sorted(vars(mksample).items()):
        if isinstance(value, str) and SH_LINE.match(value.encode()):
            found.append(os.path.join(folder, "mksample." + name))
            write(found[-1], value)
    return found


class PlainSh(TempDirTest):

    def setUp(self):
        super().setUp()
        if not SOURCE:
            self.skipTest("VELTO_SOURCE_DIR not set; run through ctest")
        embedded = embedded_scripts(self.tmp)
        self.assertIn(os.path.join(self.tmp, "mksample.SETUP_SH"), embedded)
        self.scripts = shell_scripts() + embedded
        names = [os.path.relpath(p, SOURCE) for p in self.scripts]
        for must in ("scripts/setup", "scripts/check", "scripts/demo", ".ci/run",
                     "sample/package/update"):
            self.assertIn(must, names)

    def test_checkers_pass_every_script(self):
        for checker in (["checkbashisms", "--posix"], ["dash", "-n"]):
            if not shutil.which(checker[0]):
                self.skipTest(checker[0] + " not installed")
            for path in self.scripts:
                rc, out, err = run(checker + [path])
                self.assertEqual((rc, out, err), (0, b"", b""), " ".join(checker + [path]))

    def test_sed_gets_no_control_escapes(self):
        # FreeBSD's sed takes "\r" or "\t" in a pattern as the letter;
        # scripts put the character itself there (cr=$(printf '\r')).
        for path in self.scripts:
            for number, line in enumerate(read(path).decode().splitlines(), 1):
                code = re.sub(r"(^|\s)#.*", "", line)
                self.assertIsNone(re.search(r"\bsed\b[^|]*\\[rt]", code),
                                  "%s:%d: %s" % (path, number, line))


# pkg as setup meets it: "-N" tells whether pkg is bootstrapped, "info -e"
# whether a package is installed; every call is written to $PKG_LOG.
PKG = """#!/bin/sh
printf '%s\\n' "$*${ASSUME_ALWAYS_YES:+ (ASSUME_ALWAYS_YES=$ASSUME_ALWAYS_YES)}" >>"$PKG_LOG"
case $1 in
-N) [ -n "$PKG_READY" ] ;;
info) case " $PKG_INSTALLED " in *" $3 "*) exit 0 ;; esac; exit 1 ;;
install) exit "${PKG_INSTALL_STATUS:-0}" ;;
esac
"""


class SetupOnFreeBSD(TempDirTest):
    """scripts/setup with a PATH of stand-ins only, so that nothing of this
    machine is touched."""

    def setUp(self):
        super().setUp()
        self.stubs = self.path("stubs")
        write(os.path.join(self.stubs, "uname"), "#!/bin/sh\necho FreeBSD\n", mode=0o755)
        write(os.path.join(self.stubs, "id"), "#!/bin/sh\necho \"$FAKE_UID\"\n", mode=0o755)
        write(os.path.join(self.stubs, "pkg"), PKG, mode=0o755)
        os.symlink(shutil.which("cat"), os.path.join(self.stubs, "cat"))
        self.log = self.path("pkg.log")

    def setup(self, installed=(), ready=True, uid=0, install_status=0):
        env = {"PATH": self.stubs, "PKG_LOG": self.log, "PKG_READY": "1" if ready else "",
               "PKG_INSTALLED": " ".join(installed), "FAKE_UID": str(uid),
               "PKG_INSTALL_STATUS": str(install_status)}
        rc, out, err = run(["/bin/sh", os.path.join(SOURCE, "scripts", "setup")], env=env)
        calls = read(self.log).decode().splitlines() if os.path.exists(self.log) else []
        return rc, out, err, calls

    def test_fresh_system_bootstraps_pkg_and_installs_everything(self):
        rc, out, err, calls = self.setup(ready=False)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(calls[:2], ["-N", "bootstrap -y (ASSUME_ALWAYS_YES=yes)"])
        asked = [c.split()[2] for c in calls[2:-1]]
        self.assertEqual(calls[2:-1], ["info -e " + p for p in asked])
        self.assertLessEqual(set(FREEBSD_NEEDS), set(asked))
        self.assertEqual(calls[-1], "install -y " + " ".join(asked))
        self.assertEqual(out, b"setup: installing: " + " ".join(asked).encode() +
                         b"\nsetup: done\n")

    def test_only_the_missing_ones_are_installed(self):
        rc, out, err, calls = self.setup(installed=FREEBSD_NEEDS[1:])
        self.assertEqual((rc, err), (0, b""))
        self.assertNotIn("bootstrap -y (ASSUME_ALWAYS_YES=yes)", calls)
        installs = [c for c in calls if c.startswith("install")]
        asked = [c.split()[2] for c in calls if c.startswith("info -e")]
        missing = [p for p in asked if p not in FREEBSD_NEEDS[1:]]
        self.assertEqual(missing[0], FREEBSD_NEEDS[0])
        self.assertEqual(installs, ["install -y " + " ".join(missing)])

    def test_nothing_to_do(self):
        asked = [c.split()[2] for c in self.setup(ready=True)[3] if c.startswith("info -e")]
        os.unlink(self.log)
        rc, out, err, calls = self.setup(installed=asked)
        self.assertEqual((rc, out, err), (0, b"setup: all packages present\n", b""))
        self.assertFalse([c for c in calls if c.startswith("install")])

    def test_refusals_and_failures(self):
        rc, out, _, calls = self.setup(uid=1001)
        self.assertEqual((rc, out, calls), (1, b"setup: must run as root (it installs packages)\n",
                                            []))
        rc, out, _, calls = self.setup(install_status=3)
        self.assertNotEqual(rc, 0)
        self.assertNotIn(b"setup: done", out)

    def test_other_systems_get_the_lists(self):
        write(os.path.join(self.stubs, "uname"), "#!/bin/sh\necho SunOS\n", mode=0o755)
        rc, out, err, calls = self.setup()
        self.assertEqual((rc, err, calls), (1, b"", []))
        text = out.decode()
        self.assertIn("\n  Debian:  g++ cmake make pkg-config libunrar-dev ", text)
        self.assertIn("\n  FreeBSD: pkg install " + FREEBSD_NEEDS[0] + " ", text)
        for p in FREEBSD_NEEDS:
            self.assertIn(" " + p, text)
