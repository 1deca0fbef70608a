"""The whole system as an administrator meets it: install the sample package,
then let its update script fetch the vendor's next releases from a simulated
update server on 127.0.0.1 and install them, then run it once more."""
import os
import shutil
import sys

from host import DEMO_KEY, PACKAGE, Host, install_root, package_signed
from vendor import VendorServer
from vtest import BIN, SOURCE, TempDirTest, read, run

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402


class EndToEnd(TempDirTest):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(PACKAGE):
            self.skipTest("sample package not built")
        root = install_root(self.tmp)
        if root != self.tmp:
            self.addCleanup(shutil.rmtree, root, True)
        self.inst = os.path.join(root, "velto")
        self.host = Host(self.inst, self.tmp)
        self.vendor = self.path("vendor")
        # The sample package carries the demo key when the build could sign:
        # the vendor's releases are then signed with it too.
        self.signed = package_signed()
        mksample.build_vendor(self.vendor, BIN, DEMO_KEY if self.signed else None)
        self.log = self.path("server.log")
        self.server = VendorServer(self.vendor, "admin", "pa ss", self.log).start()
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def fetched(self):
        """Request paths the server saw since the last call."""
        with open(self.log) as f:
            paths = [line.split()[1] for line in f]
        os.truncate(self.log, 0)
        return paths

    def update(self, *args):
        """Run the update script, its syslog line going to a stand-in
        logger; returns (status, stdout, stderr, the line logged)."""
        return self.host.night(*args)

    def test_install_then_update_twice(self):
        rc, out = self.host.install()
        self.assertEqual(rc, 0)
        self.assertIn(b"Installing virus signature files... ok\n"
                      b"Copying new files into mirror directory... ok\n", out)
        ver = self.host.control()
        self.assertEqual((ver["version"], ver["build"], ver["mod_build"], ver["app_build"]),
                         ("5.31", "531", "530", "2005"))

        # The operator names the server and fills in the credentials.
        self.host.use_server("127.0.0.1:%d" % self.port, "admin", "pa ss")

        rc, out, err, logged = self.update("-v")
        self.assertEqual((rc, err), (0, b""), out + err)
        self.assertEqual(logged, "-t velto-update -p user.notice -- updated 5.31 -> 5.41\n")
        self.assertIn(b"\r\nReturn value 2:\r\nUpdate of VELTO system successfully completed\r\n",
                      out)
        index = ["/upd_info/admin.ver"]
        packages = ["/upd_info/mod_base.nup", "/upd_info/mod_inc.nup", "/upd_info/linux_en.nup"]
        if self.signed:
            index += ["/upd_info/admin.ver.minisig"]
            packages += [p + ".minisig" for p in packages]
        self.assertEqual(sorted(self.fetched()), sorted(index + packages))
        if self.signed:
            # The mirror keeps the time the accepted index was signed.
            stamp = read(os.path.join(self.inst, "mirror", ".veltoumc.index-time"))
            signed = read(os.path.join(self.vendor, "upd_info", "admin.ver.minisig"))
            self.assertIn(b"trusted comment: timestamp:" + stamp.split(b"\n")[0][10:] + b"\t",
                          signed)
        self.assertEqual(read(os.path.join(self.inst, "velto.000")),
                         mksample.database(mksample.VENDOR_BASE))
        self.assertEqual(read(os.path.join(self.inst, "veltoupd.000")),
                         mksample.database(mksample.VENDOR_INC))
        # The environment package's setup program installed its files.
        self.assertEqual(read(os.path.join(self.inst, "RELEASE")), mksample.RELEASE.encode())
        self.assertEqual(read(os.path.join(self.inst, "velto")), mksample.NEW_VELTO.encode())
        self.assertEqual(read(os.path.join(self.inst, "setup.log")),
                         b"environment 2.010 installed by setup.sh\n")
        self.assertFalse(os.path.exists(os.path.join(self.inst, "veltoupd.$$$")))
        ver = self.host.control()
        self.assertEqual((ver["version"], ver["build"], ver["mod_build"], ver["app_build"],
                          ver["platform"], ver["language"]),
                         ("5.41", "541", "540", "2010", "linux", "english"))
        rc, out, _ = run([os.path.join(self.inst, "velto")])
        self.assertEqual(out, b"VELTO anti-virus scanner 2.010 (sample stand-in), "
                              b"virus database 5.41\n")

        # From cron: nothing new, and nothing said.
        before = read(os.path.join(self.inst, "velto.ver"))
        rc, out, err, logged = self.update()
        self.assertEqual((rc, out, err), (1, b"", b""))
        self.assertEqual(logged, "-t velto-update -p user.notice -- nothing new: installed 5.41, "
                                 "mirror offers 5.41\n")
        self.assertEqual(self.fetched(), index)
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), before)
