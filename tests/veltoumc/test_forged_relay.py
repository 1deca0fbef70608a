"""An attacker on the network path: a relay between veltoumc and the
simulated vendor server forges the index, raising the base module's build
to 2147483647 and the environment's build, and hands out a forged base
module and a forged environment package whose setup program runs `id`.
With the vendor's key the forged index is refused against the vendor's
signature of it; with that signature kept back, neither forged package
enters the mirror; placed in the mirror by hand, veltoupd refuses both
with 112 before changing anything, and only -no_signature lets them in.
The vendor's packages and index are the demo server's, signed with a key
made for the test by minisign."""
import http.client
import os
import re
import shutil
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from signing import HAVE_MINISIGN, key_id, key_ids, make_key, sign
from vendor import VendorServer
from vtest import (BIN, SOURCE, TempDirTest, mknup, prog, read, run, snapshot, velto_ver,
                   write)

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

USER, PASSWORD = "admin", "relay-reads-this"
FORGED_BASE_BUILD = 2147483647
FORGED_ENV_BUILD = 2147483


class Relay(ThreadingHTTPServer):
    """Passes requests on to the vendor, except the index and the packages
    it forges: forged[path] is (body) for those; the paths in withheld it
    answers with 404."""
    daemon_threads = True

    def __init__(self, vendor_host, forged):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.vendor_host = vendor_host
        self.forged = forged
        self.withheld = set()
        self.seen = []
        self.host = "127.0.0.1:%d" % self.server_address[1]


class RelayHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = re.sub("/+", "/", self.path)
        self.server.seen.append(path)
        if path in self.server.withheld:
            self.reply(404, b"")
            return
        vendor = http.client.HTTPConnection(self.server.vendor_host, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() == "authorization"}
        vendor.request("GET", path, headers=headers)
        answer = vendor.getresponse()
        body = answer.read()
        vendor.close()
        if path == "/upd_info/admin.ver":
            body = forge_index(body)
        elif path in self.server.forged:
            body = self.server.forged[path]
        self.reply(answer.status, body)


def forge_index(text):
    """The vendor's index with the base module's and the environment's
    builds raised, and the sizes of the forged packages."""
    text = text.decode("latin-1")
    text = re.sub(r"(\[base\][^\[]*?\nbuild=)\d+", r"\g<1>%d" % FORGED_BASE_BUILD, text)
    text = re.sub(r"(\nversion=)5\.40", r"\g<1>9.99", text)
    text = re.sub(r"(\napp_build=)\d+", r"\g<1>%d" % FORGED_ENV_BUILD, text)
    return text.encode("latin-1")


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class ForgedRelay(TempDirTest):

    def setUp(self):
        super().setUp()
        keys = self.path("keys")
        # The vendor's key pair, as mksample makes it, and the attacker's.
        os.makedirs(keys)
        mksample.demo_key(keys)
        self.pub = os.path.join(keys, mksample.PUBLIC_KEY)
        self.vendor_secret = os.path.join(keys, mksample.DEMO_SECRET)
        self.attacker_pub, self.attacker_secret = make_key(self.path("attacker"), "attacker")
        self.vendor = self.path("vendor")
        mksample.build_vendor(self.vendor, BIN, keys)
        self.marker = self.path("id-ran")
        self.forged_base, self.forged_env = self.forge()

        self.server = VendorServer(self.vendor, USER, PASSWORD).start()
        self.addCleanup(self.server.stop)
        vendor_host = self.server.host
        info = "/upd_info/"
        self.relay = Relay(vendor_host, {
            info + "mod_base.nup": read(self.forged_base),
            info + "linux_en.nup": read(self.forged_env),
            # The attacker cannot sign with the vendor's key: the base
            # module keeps the vendor's signature, the environment package
            # comes with one of the attacker's own.
            info + "linux_en.nup.minisig": read(self.forged_env + ".minisig"),
        })
        threading.Thread(target=self.relay.serve_forever, daemon=True).start()
        self.addCleanup(self.relay.server_close)
        self.addCleanup(self.relay.shutdown)

    def forge(self):
        """The forged base module and environment package, built the way
        the attacker would, with mknup around a mkrar archive."""
        forged = self.path("forged")
        base = os.path.join(forged, "mod_base.nup")
        mknup(base, b"\x00arbitrary bytes in place of the virus database\x00",
              **dict(mksample.VENDOR_BASE, version="9.99", build=FORGED_BASE_BUILD,
                     app_opt=FORGED_ENV_BUILD))
        archive = os.path.join(forged, "evil.rar")
        self.assertTrue(mksample.mkrar(BIN, archive, {
            "setup.sh": ("#!/bin/sh\nid > '%s'\n" % self.marker).encode()}))
        env = os.path.join(forged, "linux_en.nup")
        mknup(env, read(archive), **dict(mksample.VENDOR_ENV, app_build=FORGED_ENV_BUILD))
        sign(self.attacker_secret, env)
        return base, env

    def old_mirror(self):
        """A mirror holding the previous genuine releases, signed."""
        mirror = self.path("mirror")
        os.makedirs(mirror)
        for name, header in (("mod_base.nup", mksample.PACKAGE_BASE),
                             ("mod_inc.nup", mksample.PACKAGE_INC)):
            mknup(os.path.join(mirror, name), mksample.database(header), **header)
        old_env = {k: v for k, v in mksample.VENDOR_ENV.items() if k != "setup"}
        mknup(os.path.join(mirror, "linux_en.nup"), b"the installed release",
              **dict(old_env, app_build=2005))
        for name in os.listdir(mirror):
            sign(self.vendor_secret, os.path.join(mirror, name))
        return mirror

    def test_forgeries_never_enter_the_mirror(self):
        mirror = self.old_mirror()
        before = {n: read(os.path.join(mirror, n)) for n in os.listdir(mirror)}
        command = [prog("veltoumc"), "-s", self.relay.host, "-u", USER, "-p", PASSWORD,
                   "-k", self.pub, mirror, "VELTO_FOR_LINUX_ENGLISH"]
        index = "'http://%s/upd_info/admin.ver'" % self.relay.host
        vendor = key_id(self.pub)

        # The forged index does not match the vendor's signature of it: the
        # run ends before anything is fetched.
        rc, out, err = run(command)
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(err, ("error: index %s refused: signature does not match the file "
                               "(key id %s, expected %s)\n" % (index, vendor, vendor)).encode())
        self.assertNotIn("/upd_info/mod_base.nup", self.relay.seen)
        self.assertEqual(sorted(os.listdir(mirror)), sorted(before))
        # Kept back, the signature is missed only with --signed-index.
        self.relay.withheld.add("/upd_info/admin.ver.minisig")
        rc, out, err = run(command[:1] + ["--signed-index"] + command[1:])
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(err, ("error: index %s refused: it is not signed (object not found)\n"
                               % index).encode())

        # Taken unsigned, the index still brings in no forged package.
        rc, out, err = run(command)
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(err, b"warning: package 'base_module' (mod_base.nup) refused: signature "
                              b"does not match the file" + key_ids(self.pub, self.pub)
                         + b", the mirror keeps its copy\n"
                              b"warning: package 'VELTO_FOR_LINUX_ENGLISH' (linux_en.nup) "
                              b"refused: signed by a key not in the public-key file"
                         + key_ids(self.attacker_pub, self.pub) + b", the mirror keeps its copy\n")
        # The relay did hand out its forgeries.
        self.assertIn("/upd_info/mod_base.nup", self.relay.seen)
        self.assertIn("/upd_info/linux_en.nup", self.relay.seen)
        for name, data in before.items():
            self.assertEqual(read(os.path.join(mirror, name)), data, name)
        self.assertEqual(sorted(os.listdir(mirror)), sorted(list(before) + ["admin.ver"]))
        index = read(os.path.join(mirror, "admin.ver"))
        self.assertIn(b"[base]\nversion=5.30\nbuild=530\n", index)
        self.assertNotIn(b"%d" % FORGED_BASE_BUILD, index)
        self.assertFalse(os.path.exists(self.marker))

        # Without the key the same run lets both in: what the signatures stop.
        rc, out, err = run([prog("veltoumc"), "-s", self.relay.host, "-u", USER, "-p", PASSWORD,
                            mirror, "VELTO_FOR_LINUX_ENGLISH"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(read(os.path.join(mirror, "mod_base.nup")), read(self.forged_base))

    def test_forgeries_placed_in_the_mirror_are_refused_by_veltoupd(self):
        mirror = self.old_mirror()
        genuine = {n: read(os.path.join(mirror, n)) for n in os.listdir(mirror)}
        inst = self.path("velto") + "/"
        write(inst + "velto.ver", velto_ver(version="5.31", build=531, mod_build=530,
                                            app_build=2005))
        write(inst + "velto.000", b"genuine base module 5.30")
        shutil.copyfile(self.pub, inst + "velto.pub")
        os.symlink(prog("veltoupd"), inst + "veltoupd")
        before = snapshot(inst)

        def place(base=False, env=False):
            for name, data in genuine.items():
                write(os.path.join(mirror, name), data)
            if base:  # beside the vendor's signature of the genuine one
                shutil.copyfile(self.forged_base, os.path.join(mirror, "mod_base.nup"))
            if env:  # with the attacker's signature
                for suffix in ("", ".minisig"):
                    shutil.copyfile(self.forged_env + suffix,
                                    os.path.join(mirror, "linux_en.nup" + suffix))

        # what is forged, the package and the reason named
        cases = [
            (dict(base=True, env=True), b"linux_en.nup",
             b"signed by a key not in the public-key file"
             + key_ids(self.attacker_pub, self.pub)),
            (dict(base=True), b"mod_base.nup",
             b"signature does not match the file" + key_ids(self.pub, self.pub)),
        ]
        for forged, name, reason in cases:
            with self.subTest(name):
                place(**forged)
                rc, out, err = run([inst + "veltoupd", mirror, "-update"])
                self.assertEqual((rc, err), (112, b""))
                self.assertTrue(out.endswith(
                    b"%s/%s: %s\r\n\r\nError 112:\r\n"
                    b"File not signed with valid electronic signature.\r\n"
                    % (mirror.encode(), name, reason)), out)
                self.assertFalse(os.path.exists(self.marker))
                self.assertEqual(snapshot(inst), before)

        place(base=True, env=True)
        rc, out, err = run([inst + "veltoupd", mirror, "-update", "-no_signature"])
        self.assertEqual((rc, err), (2, b""), out)
        self.assertTrue(os.path.exists(self.marker), "the forged setup program did not run")
        self.assertEqual(read(inst + "velto.000"),
                         b"\x00arbitrary bytes in place of the virus database\x00")

if __name__ == "__main__":
    unittest.main()
