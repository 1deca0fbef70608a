"""The FreeBSD port in packaging/freebsd: its pkg-plist names exactly what
cmake --install puts below the prefix, the CMake options it sets exist, and
its dependencies cover every library the programs link."""
import os
import re
import shutil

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


# Libraries the programs may link, by the stem of their file name, and what
# in the port's Makefile brings each: FreeBSD's base system (None), a
# LIB_DEPENDS entry, or a USES value.
LINKED = {
    "libc": None, "libm": None, "libstdc++": None, "libc++": None, "libcxxrt": None,
    "libgcc_s": None, "libpthread": None, "libthr": None, "libdl": None, "librt": None,
    "libz": None,
    "libasan": None, "libubsan": None,  # sanitizer builds only
    "libunrar": "libunrar.so:archivers/libunrar",
    "libdeflate": "libdeflate.so:archivers/libdeflate",
    "libssl": "USES=ssl", "libcrypto": "USES=ssl",
}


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

    def test_dependencies_cover_what_the_programs_link(self):
        if not shutil.which("readelf"):
            self.skipTest("no readelf")
        brought = set(makefile_values("LIB_DEPENDS"))
        brought |= {"USES=" + u.split(":")[0] for u in makefile_values("USES")}
        for name in ("veltoupd", "veltoumc", "install"):
            rc, out, err = run(["readelf", "-d", os.path.join(BIN, name)])
            self.assertEqual(rc, 0, err)
            for lib in re.findall(rb"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
                stem = lib.decode().split(".so")[0]
                self.assertIn(stem, LINKED, "%s links %s: add it to packaging/freebsd/Makefile "
                              "and to LINKED here" % (name, lib.decode()))
                if LINKED[stem]:
                    self.assertIn(LINKED[stem], brought, "%s links %s" % (name, lib.decode()))

    def test_message_names_the_periodic_scripts_settings(self):
        message = read(os.path.join(PORT, "pkg-message")).decode()
        periodic = read(os.path.join(SOURCE, "contrib", "periodic", "480.velto-update")).decode()
        named = set(re.findall(r"\b(daily_velto_\w+)=", message))
        self.assertIn("daily_velto_update_enable", named)
        for setting in named:
            self.assertIn(": \"${%s:=" % setting, periodic, setting)
