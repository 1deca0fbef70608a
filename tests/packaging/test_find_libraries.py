"""The libraries are found where Debian and where FreeBSD put them, and a
configuration that cannot find one stops with the package to install on
each. The system's folders are hidden by re-rooting every library and
header search below a folder of the test's (CMAKE_FIND_ROOT_PATH), which
holds links to what the case lets be found, laid out as on FreeBSD."""
import os
import re

from vtest import BIN, SOURCE, TempDirTest, read, run


def cached(name):
    """A value of the cache of the build under test."""
    cache = read(os.path.join(os.path.dirname(BIN), "CMakeCache.txt")).decode()
    return re.search(r"^%s:\w+=(.*)$" % name, cache, re.M).group(1)


class FindLibraries(TempDirTest):

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        self.local = os.path.join(self.root, "usr", "local")
        os.makedirs(self.local)

    def link(self, target, *where):
        path = os.path.join(self.local, *where)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)

    def give_deflate(self):
        self.link(os.path.join(cached("DEFLATE_INCLUDE_DIR"), "libdeflate.h"),
                  "include", "libdeflate.h")
        self.link(cached("DEFLATE_LIBRARY"), "lib", "libdeflate.so")

    def configure(self):
        rc, out, err = run(["cmake", "-S", SOURCE, "-B", self.path("build"),
                            "-DVELTO_BUILD_TESTS=OFF", "-DVELTO_BUILD_BENCH=OFF",
                            "-DCMAKE_FIND_ROOT_PATH=" + self.root,
                            "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                            "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
                            "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY"])
        return rc, out.decode(), " ".join(err.decode().split())

    def test_missing_libdeflate_names_its_packages(self):
        rc, _, err = self.configure()
        self.assertNotEqual(rc, 0)
        self.assertIn("libdeflate.h and libdeflate not found; install libdeflate-dev (Debian) "
                      "or libdeflate (FreeBSD: pkg install libdeflate), or name their prefix "
                      "in CMAKE_PREFIX_PATH", err)

    def test_missing_rar_library_names_its_packages(self):
        self.give_deflate()
        rc, out, err = self.configure()
        self.assertNotEqual(rc, 0)
        self.assertIn("velto::deflate: %s/lib/libdeflate.so, <libdeflate.h> in %s/include\n"
                      % (self.local, self.local), out)
        self.assertIn("unrar/dll.hpp or libunrar/dll.hpp and libunrar not found; install "
                      "libunrar-dev and libunrar-headers from non-free (Debian) or libunrar "
                      "(FreeBSD: pkg install libunrar), or name their prefix in "
                      "CMAKE_PREFIX_PATH", err)

    def test_rar_library_in_freebsds_layout(self):
        self.give_deflate()
        include = cached("UNRAR_INCLUDE_DIR")
        self.link(os.path.join(include, "dll.hpp"), "include", "libunrar", "dll.hpp")
        self.link(cached("UNRAR_LIBRARY"), "lib", "libunrar.so")
        _, out, err = self.configure()
        self.assertIn("velto::unrar: %s/lib/libunrar.so, <libunrar/dll.hpp> in %s/include\n"
                      % (self.local, self.local), out)
        self.assertIn('#include <libunrar/dll.hpp>\n',
                      read(self.path("build", "generated", "unrar_dll.h")).decode())
        # OpenSSL is the next library looked for, and not in the root.
        self.assertIn("OpenSSL 3 not found; install libssl-dev (Debian)", err)
