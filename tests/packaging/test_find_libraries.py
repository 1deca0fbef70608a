"""A configuration that cannot find a library stops with the package to
install on Debian and on FreeBSD. The system's folders are hidden by
re-rooting every library and header search below a folder of the test's
(CMAKE_FIND_ROOT_PATH), which holds what the case lets be found."""
import os

from vtest import SOURCE, TempDirTest, run


class MissingLibraries(TempDirTest):

    def configure(self, root):
        build = self.path("build")
        rc, out, err = run(["cmake", "-S", SOURCE, "-B", build, "-DVELTO_BUILD_TESTS=OFF",
                            "-DVELTO_BUILD_BENCH=OFF", "-DCMAKE_FIND_ROOT_PATH=" + root,
                            "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                            "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
                            "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY"])
        return rc, b" ".join(err.split()).decode()

    def test_each_missing_library_is_named_with_its_packages(self):
        root = self.path("root")
        os.makedirs(root)
        rc, err = self.configure(root)
        self.assertNotEqual(rc, 0)
        self.assertIn("libdeflate.h and libdeflate not found; install libdeflate-dev (Debian) "
                      "or libdeflate (FreeBSD: pkg install libdeflate), or name their prefix "
                      "in CMAKE_PREFIX_PATH", err)
