"""cmake --install puts the programs under bin and the pages under
share/man/man8 (mknup's under man1), below the prefix and DESTDIR; the
installer, which runs from an install package, is not put in bin, where it
would shadow install(1)."""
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
        for name in ("veltoupd", "veltoumc", "mknup"):
            mode = os.stat(os.path.join(root, "bin", name)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, name)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "bin"))),
                         ["mknup", "veltoumc", "veltoupd"])
        for name in ("man8/veltoupd.8", "man8/veltoumc.8", "man8/install.8",
                     "man8/velto-update.8", "man1/mknup.1"):
            with open(os.path.join(root, "share", "man", name), "rb") as f:
                self.assertTrue(f.read().startswith(b".Dd "), name)
