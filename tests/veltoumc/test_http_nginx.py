"""The HTTP client against Debian's nginx on 127.0.0.1: plain and
authenticated GET, refusals, and the stored body equal to the served file."""
import os
import unittest

from nginx import Nginx
from vtest import TempDirTest, prog, read, run, write


class AgainstNginx(TempDirTest):
    def setUp(self):
        super().setUp()
        self.data = os.urandom(300 * 1024 + 17)
        write(self.path("www", "pub", "mod_base.nup"), self.data)
        write(self.path("www", "secure", "mod_base.nup"), self.data)
        self.web = Nginx(self.path("www"), users={"bob": "s3cret pw"})
        self.web.start()
        self.addCleanup(self.web.stop)

    def get(self, path, user="", password=""):
        out = self.path("out.bin")
        if os.path.exists(out):
            os.unlink(out)
        rc, so, se = run([prog("veltoumc_dl"), "-q", "get", self.web.host, path, user, password,
                          out])
        self.assertEqual((so, se), (b"", b""))
        return rc, (read(out) if os.path.exists(out) else None)

    def test_files_and_refusals(self):
        cases = [
            ("public file", "/pub/mod_base.nup", "", "", 0, self.data),
            ("credentials accepted", "/secure/mod_base.nup", "bob", "s3cret pw", 0, self.data),
            ("no credentials", "/secure/mod_base.nup", "", "", 8, None),
            ("wrong password", "/secure/mod_base.nup", "bob", "wrong", 8, None),
            ("missing file", "/pub/none.nup", "", "", 7, None),
            ("directory without slash is redirected", "/pub", "", "", 7, None),
        ]
        for name, path, user, password, want_rc, want_data in cases:
            with self.subTest(name):
                rc, data = self.get(path, user, password)
                self.assertEqual(rc, want_rc)
                self.assertEqual(data, want_data)

    def test_progress_ends_at_the_whole_file(self):
        rc, so, _ = run([prog("veltoumc_dl"), "get", self.web.host, "/pub/mod_base.nup", "", "",
                         self.path("out.bin")])
        self.assertEqual(rc, 0)
        # Whatever the block sizes, the last text shows the whole length and
        # is erased by as many backspaces as it has characters.
        last = b"300k / 300k (100%)"
        self.assertTrue(so.endswith(last + b"\b" * len(last)), so[-60:])


if __name__ == "__main__":
    unittest.main()
