"""The whole system as an administrator meets it: install the sample package,
then let its update script fetch the vendor's next releases from a simulated
update server on 127.0.0.1 and install them, then run it once more."""
import os
import sys

from vendor import VendorServer
from vtest import BIN, SOURCE, TempDirTest, prog, read, run, write

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")
DEMO_KEY = os.path.join(os.path.dirname(BIN), "demo-key")


def control(path):
    """The key lines of a velto.ver as a dict."""
    lines = read(path).decode().split("\r\n")
    return dict(line.split("=", 1) for line in lines if "=" in line)


class EndToEnd(TempDirTest):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(PACKAGE):
            self.skipTest("sample package not built")
        self.inst = self.path("velto")
        self.vendor = self.path("vendor")
        # The sample package carries the demo key when the build could sign:
        # the vendor's releases are then signed with it too.
        self.signed = os.path.exists(os.path.join(PACKAGE, "velto.pub"))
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
        log = self.path("logged")
        write(self.path("bin", "logger"), '#!/bin/sh\nprintf "%s\\n" "$*" >"$LOGGED"\n',
              mode=0o755)
        env = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"],
                   LOGGED=log)
        rc, out, err = run([os.path.join(self.inst, "update")] + list(args), cwd=self.tmp,
                           env=env)
        return rc, out, err, read(log).decode()

    def test_install_then_update_twice(self):
        rc, out, _ = run(["./install"], cwd=PACKAGE, stdin=self.inst.encode() + b"\n")
        self.assertEqual(rc, 0)
        self.assertIn(b"Installing virus signature files... ok\n"
                      b"Copying new files into mirror directory... ok\n", out)
        ver = control(os.path.join(self.inst, "velto.ver"))
        self.assertEqual((ver["version"], ver["build"], ver["mod_build"], ver["app_build"]),
                         ("5.31", "531", "530", "2005"))

        # The operator names the server and fills in the credentials.
        script = os.path.join(self.inst, "update")
        text = read(script).replace(b"server=update.velto.example\n",
                                    b"server=127.0.0.1:%d\n" % self.port)
        with open(script, "wb") as f:
            f.write(text)
        with open(os.path.join(self.inst, "velto.auth"), "w") as f:
            f.write("username=admin\npassword=pa ss\n")

        rc, out, err, logged = self.update("-v")
        self.assertEqual((rc, err), (0, b""), out + err)
        self.assertEqual(logged, "-t velto-update -p user.notice -- updated, "
                                 "virus database 5.41\n")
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
        ver = control(os.path.join(self.inst, "velto.ver"))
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
        self.assertEqual(logged, "-t velto-update -p user.notice -- nothing new, "
                                 "virus database 5.41\n")
        self.assertEqual(self.fetched(), index)
        self.assertEqual(read(os.path.join(self.inst, "velto.ver")), before)
