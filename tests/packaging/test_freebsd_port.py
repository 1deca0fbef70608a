"""The FreeBSD port in packaging/freebsd: its pkg-plist names exactly what
cmake --install puts below the prefix, and the CMake options it sets exist."""
import os
import re

from vtest import BIN, SOURCE, TempDirTest, read, run

PORT = os.path.join(SOURCE, "packaging", "freebsd")


def plist_files():
    """The files pkg-plist lists, as installed: the ports framework gzips
    manual pages after the install, so their entries carry a .gz the
    installed page has not."""
    files = set()
    for line in read(os.path.join(PORT, "pkg-plist")).decode().splitlines():
        if not line or line.startswith("@"):
            continue
        if re.match(r"share/man/man\d/.*\.gz$", line):
            line = line[:-3]
        files.add(line)
    return files


def makefile_values(name):
    """The words of a variable of the port's Makefile, continuation lines
    joined."""
    text = read(os.path.join(PORT, "Makefile")).decode().replace("\\\n", " ")
    m = re.search(r"^%s=(.*)$" % re.escape(name), text, re.M)
    return m.group(1).split() if m else []


class FreeBSDPort(TempDirTest):

    def test_plist_is_what_cmake_installs(self):
        stage = self.path("stage")
        env = dict(os.environ, DESTDIR=stage)
        rc, _, err = run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/usr/local"],
                         env=env)
        self.assertEqual(rc, 0, err)
        root = os.path.join(stage, "usr", "local")
        installed = set()
        for top, dirs, files in os.walk(root):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
                installed.add(os.path.relpath(os.path.join(top, name), root))
        self.assertTrue(installed)
        self.assertEqual(sorted(installed - plist_files()), [],
                         "installed but not in packaging/freebsd/pkg-plist")
        self.assertEqual(sorted(plist_files() - installed), [],
                         "in packaging/freebsd/pkg-plist but not installed")
        self.assertEqual(os.listdir(stage), ["usr"])  # nothing outside the prefix

    def test_options_the_port_sets_exist(self):
        cache = read(os.path.join(os.path.dirname(BIN), "CMakeCache.txt")).decode()
        options = set(re.findall(r"^(VELTO_\w+):", cache, re.M))
        named = makefile_values("CMAKE_ON") + makefile_values("CMAKE_OFF")
        self.assertTrue(named)
        for option in named:
            self.assertIn(option, options)
        self.assertLessEqual({"cmake", "pkgconfig"},
                             {u.split(":")[0] for u in makefile_values("USES")})
