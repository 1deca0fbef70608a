"""cmake --install puts the programs under bin and the pages under
share/man/man8, below the prefix and DESTDIR; the installer, which runs from
an install package, is not put in bin, where it would shadow install(1)."""
import os
import stat

from vtest import BIN, TempDirTest, run


class InstallLayout(TempDirTest):

    def test_prefix_and_destdir(self):
        env = dict(os.environ, DESTDIR=self.path("stage"))
        rc, out, err = run(["cmake", "--install", os.path.dirname(BIN), "--prefix", "/opt/velto"],
                           env=env)
        self.assertEqual(rc, 0, err)
        root = self.path("stage", "opt", "velto")
        for name in ("veltoupd", "veltoumc"):
            mode = os.stat(os.path.join(root, "bin", name)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, name)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "bin"))), ["veltoumc", "veltoupd"])
        for name in ("veltoupd.8", "veltoumc.8", "install.8"):
            with open(os.path.join(root, "share", "man", "man8", name), "rb") as f:
                self.assertTrue(f.read().startswith(b".Dd "), name)
