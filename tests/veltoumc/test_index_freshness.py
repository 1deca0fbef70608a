"""The server's signed index with --pubkey: admin.ver.minisig is fetched like
the index, the index is checked against it, and the mirror remembers in
.veltoumc.index-time when the newest index it accepted was signed, so that
an older index played again (by a machine on the way, or a mirror upstream
that stopped) is refused. --signed-index makes a missing signature an error.
Keys and signatures are made by minisign; the index's time is the
"timestamp:" of its trusted comment, as minisign writes it."""
import os
import time
import unittest

from signing import HAVE_MINISIGN, key_id, key_ids, make_key, sign
from test_mirror import PACKAGES, PASSWORD, USER, VendorTest, progress
from test_mirror_signed import SignedVendorTest
from vtest import read, write

DAY = 86400
NOW = int(time.time())
TIME_FILE = ".veltoumc.index-time"


def utc(seconds):
    """A time as the messages give it."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds)).encode()


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class IndexFreshness(SignedVendorTest):

    def setUp(self):
        super().setUp()
        self.serve()
        self.index_file = os.path.join(self.root, "upd_info", "admin.ver")

    def sign_index(self, when, secret=None, comment=None):
        """The vendor signs its index as of when (seconds since 1970)."""
        if comment is None:
            comment = "timestamp:%d\tfile:admin.ver" % when
        sign(secret or self.sec, self.index_file, comment=comment)

    def remote_failed(self):
        """The remote check's line of a run that refuses the index."""
        return (b"checking remote update packages at %s... " % self.vendor.host.encode()
                + progress(len(self.index)) + b"failed           \n")

    @property
    def index_url(self):
        return b"'http://%s/upd_info/admin.ver'" % self.vendor.host.encode()

    def recorded(self):
        return read(os.path.join(self.mirror, TIME_FILE))

    def test_a_signed_index_is_checked_and_its_time_kept(self):
        self.sign_index(NOW - DAY)
        rc, out, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        # The lines are those of a run without the index's signature.
        self.assertTrue(out.startswith(self.remote_ok() + self.local_ok(0)
                                       + b"downloading 2 files\n"), out)
        self.assertEqual(self.vendor.requests()[:2], ["GET /upd_info/admin.ver -",
                                                       "GET /upd_info/admin.ver.minisig -"])
        self.assertEqual(self.recorded(), b"timestamp=%d\nsigned=%s\nkey=%s\n"
                         % (NOW - DAY, utc(NOW - DAY), key_id(self.pub).encode()))
        self.assertEqual(os.stat(os.path.join(self.mirror, TIME_FILE)).st_mode & 0o777, 0o644)
        # The mirror's own index says nothing of it.
        self.assertNotIn(b"timestamp", self.mirror_file("admin.ver"))
        self.assertFalse(os.path.exists(os.path.join(self.mirror, "admin.ver.minisig")))

        # The same index again, and a newer one: taken; the newer recorded.
        for when in (NOW - DAY, NOW):
            with self.subTest(when=when):
                self.sign_index(when)
                rc, out, err = self.run_umc(self.mirror)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, self.remote_ok() + self.local_ok(2)
                                 + b"local copy has been up to date\n")
                self.assertTrue(self.recorded().startswith(b"timestamp=%d\n" % when))

    def test_an_older_index_played_again_is_refused(self):
        self.sign_index(NOW)
        rc, _, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        admin = self.mirror_file("admin.ver")
        recorded = self.recorded()

        # A week-old genuine index with its genuine signature, offering the
        # old base module without an update: refused before the mirror is
        # looked at, whatever the mode.
        self.index = self.index.split(b"[inc]")[0]
        write(self.index_file, self.index)
        self.sign_index(NOW - 7 * DAY)
        stale = (b"error: index of %s is older than the one accepted on %s\n"
                 % (utc(NOW - 7 * DAY), utc(NOW)))
        for mode in ([], ["-c"]):
            with self.subTest(mode=mode):
                rc, out, err = self.run_umc(*mode + [self.mirror])
                self.assertEqual((rc, err), (1, stale))
                self.assertEqual(out, self.remote_ok() + b"checking local update packages in "
                                 b"'%s/'... failed\n" % self.mirror.encode())
        self.assertEqual(self.mirror_file("admin.ver"), admin)
        self.assertEqual(self.recorded(), recorded)
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         sorted(["admin.ver", TIME_FILE, "mod_base.nup", "mod_base.nup.minisig",
                                 "mod_inc.nup", "mod_inc.nup.minisig"]))
        # Without the key the mirror is the one specified: nothing is compared.
        rc, _, err = self.umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))

    def test_check_mode_compares_but_records_nothing(self):
        self.sign_index(NOW)
        rc, out, err = self.run_umc("-c", self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertFalse(os.path.exists(os.path.join(self.mirror, TIME_FILE)))

    def test_an_unsigned_index(self):
        # A vendor that signs no index: taken as before, and with
        # --signed-index refused.
        rc, out, err = self.run_umc("-c", self.mirror)
        self.assertEqual((rc, err), (0, b""))
        rc, out, err = self.run_umc("--signed-index", "-c", self.mirror)
        self.assertEqual((rc, err), (1, b"error: index %s refused: it is not signed "
                                        b"(object not found)\n" % self.index_url))
        self.assertEqual(out, self.remote_failed())

        # Once a signed index was accepted, one without a signature is told.
        self.sign_index(NOW)
        self.assertEqual(self.run_umc(self.mirror)[0], 0)
        os.unlink(self.index_file + ".minisig")
        rc, out, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b"warning: index %s is not signed, though this mirror "
                                        b"accepted an index signed on %s\n"
                                        % (self.index_url, utc(NOW))))

    def test_a_signature_that_cannot_be_fetched_is_told(self):
        self.vendor.stop()
        self.serve("--status", "/upd_info/admin.ver.minisig=500")
        rc, out, err = self.run_umc("-c", self.mirror)
        self.assertEqual((rc, err), (0, b"warning: index %s taken unsigned: its signature could "
                                        b"not be fetched (server error)\n" % self.index_url))
        rc, out, err = self.run_umc("--signed-index", "-c", self.mirror)
        self.assertEqual((rc, err), (1, b"error: index %s refused: it is not signed "
                                        b"(server error)\n" % self.index_url))

    def test_signatures_that_do_not_hold_refuse_the_index(self):
        revoking = self.path("revoking")
        os.makedirs(revoking)
        write(os.path.join(revoking, "velto.pub"), read(self.pub) + read(self.other_pub))
        write(os.path.join(revoking, "velto.revoked"), read(self.other_pub))

        def changed_after_signing():
            self.sign_index(NOW)
            write(self.index_file, self.index + b"\n")

        # name, how the vendor's index is signed, the key file, the reason
        cases = [
            ("another key", lambda: self.sign_index(NOW, self.other_sec), self.pub,
             b"signed by a key not in the public-key file" + key_ids(self.other_pub, self.pub)),
            ("index changed", changed_after_signing, self.pub,
             b"signature does not match the file" + key_ids(self.pub, self.pub)),
            ("a revoked key", lambda: self.sign_index(NOW, self.other_sec),
             os.path.join(revoking, "velto.pub"),
             b"signed by a revoked key" + key_ids(self.other_pub, self.pub)),
        ]
        for name, prepare, pub, reason in cases:
            with self.subTest(name):
                write(self.index_file, self.index)
                prepare()
                # The query mode, quiet, checks the index as well.
                for mode, out_lines in ((["-q"], b""), ([self.mirror], self.remote_failed())):
                    rc, out, err = self.umc("-k", pub, *mode)
                    self.assertEqual((rc, out), (1, out_lines))
                    self.assertEqual(err, b"error: index %s refused: %s\n"
                                     % (self.index_url, reason))
                self.assertEqual(os.listdir(self.mirror), [])

        # A signature whose trusted comment names no time could be an old
        # one: refused too.
        write(self.index_file, self.index)
        self.sign_index(NOW, comment="admin.ver of today")
        rc, out, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (1, b"error: index %s refused: its signature carries no "
                                        b"timestamp\n" % self.index_url))

    def test_an_index_time_file_of_another_kind_is_refused(self):
        self.sign_index(NOW)
        path = os.path.join(self.mirror, TIME_FILE)
        refused = b"error: index time file '%s/%s' is not a regular file of this user, refused\n" \
            % (self.mirror.encode(), TIME_FILE.encode())
        damaged = b"error: index time file '%s/%s' holds no timestamp, refused\n" \
            % (self.mirror.encode(), TIME_FILE.encode())
        target = self.path("elsewhere")
        write(target, b"timestamp=1\n")

        def planted_by(uid):
            write(path, b"timestamp=9999999999\n")
            os.chown(path, uid, uid)

        # name, what is planted, the error
        cases = [
            ("a link", lambda: os.symlink(target, path), refused),
            ("a directory", lambda: os.mkdir(path), refused),
            ("writable by others", lambda: write(path, b"timestamp=1\n", mode=0o666), refused),
            ("no timestamp", lambda: write(path, b"signed=today\n"), damaged),
            ("a timestamp past 63 bits", lambda: write(path, b"timestamp=9223372036854775808\n"),
             damaged),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", lambda: planted_by(65534), refused))
        for name, plant, error in cases:
            with self.subTest(name):
                plant()
                rc, out, err = self.run_umc(self.mirror)
                self.assertEqual((rc, err), (1, error))
                self.assertEqual(read(target), b"timestamp=1\n")
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
        # Mended by removing it: the next run records afresh.
        self.assertEqual(self.run_umc(self.mirror)[0], 0)
        self.assertTrue(self.recorded().startswith(b"timestamp=%d\n" % NOW))

    def test_signed_index_needs_a_key(self):
        rc, out, err = self.umc("--signed-index", self.mirror)
        self.assertEqual((rc, out, err), (1, b"", b"error: --signed-index needs the public keys "
                                                  b"of -k\n"))
        self.assertEqual(self.vendor.requests(), [])


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class SigningVendorServer(VendorTest):
    """tools/vendor_server.py --sign-index signs the index it serves, afresh
    whenever it changes."""

    def test_the_served_index_is_signed_when_it_changes(self):
        pub, sec = make_key(self.path("keys"), "vendor")
        for rel, _, _ in PACKAGES.values():
            sign(sec, os.path.join(self.root, rel))
        self.serve("--sign-index", sec)
        args = ["-u", USER, "-p", PASSWORD, "-k", pub, "--signed-index", self.mirror]
        before = int(time.time())
        rc, _, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        first = int(read(os.path.join(self.mirror, TIME_FILE)).split(b"\n")[0][10:])
        self.assertGreaterEqual(first, before)
        time.sleep(1.1)
        rc, _, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(int(read(os.path.join(self.mirror, TIME_FILE)).split(b"\n")[0][10:]),
                         first)
        write(os.path.join(self.root, "upd_info", "admin.ver"), self.index + b"\n")
        rc, _, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        self.assertGreater(int(read(os.path.join(self.mirror, TIME_FILE)).split(b"\n")[0][10:]),
                           first)


if __name__ == "__main__":
    unittest.main()
