"""veltoumc --pubkey against the simulated vendor server: signatures fetched
by the packages' own rules, checked before a package enters the mirror and
stored beside it; refused packages leave the mirror's copy and end the run
with status 1; mirror copies without a valid signature are fetched again.
Keys and signatures are made by minisign."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import syscall_faults
from signing import HAVE_MINISIGN, key_ids, make_key, sign, verifies
from test_mirror import INC_WITHOUT_BASE, PACKAGES, PASSWORD, USER, VendorTest, progress
from vtest import mknup, prog, read, write

OK = b"ok                     \n"


class SignedVendorTest(VendorTest):
    """The vendor tree with its packages signed by the vendor's key (pub,
    sec); a second key pair (other_pub, other_sec) for forgeries."""

    def setUp(self):
        super().setUp()
        keys = self.path("keys")
        self.pub, self.sec = make_key(keys, "vendor")
        self.other_pub, self.other_sec = make_key(keys, "other")
        for rel, _, _ in PACKAGES.values():
            sign(self.sec, os.path.join(self.root, rel))

    def run_umc(self, *args):
        return self.umc("-u", USER, "-p", PASSWORD, "-k", self.pub, *args)


@unittest.skipUnless(HAVE_MINISIGN, "minisign not installed")
class SignedMirror(SignedVendorTest):

    def mirror_path(self, name):
        return os.path.join(self.mirror, name)

    def test_signed_run_stores_signatures_and_counts_them_next_time(self):
        self.serve()
        rc, out, err = self.run_umc(self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        # The lines are those of a run without keys: the signatures' transfers
        # show no progress of their own.
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\n" + self.remote_ok() + self.local_ok(0)
                         + b"downloading 3 files\n"
                         + b"downloading base module... " + progress(self.sizes["base"]) + OK
                         + b"downloading inc module... " + progress(self.sizes["inc"]) + OK
                         + b"downloading VELTO_FOR_LINUX... "
                         + progress(self.sizes["linux"], known=False) + OK)
        names = ["mod_base.nup", "mod_inc.nup", "linux_en.nup"]
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         sorted(["admin.ver"] + names + [n + ".minisig" for n in names]))
        for key, name in (("base", names[0]), ("inc", names[1]), ("linux", names[2])):
            vendor = os.path.join(self.root, PACKAGES[key][0])
            self.assertEqual(read(self.mirror_path(name + ".minisig")),
                             read(vendor + ".minisig"))
            self.assertEqual(os.stat(self.mirror_path(name + ".minisig")).st_mode & 0o777,
                             0o644)
            self.assertTrue(verifies(self.pub, self.mirror_path(name)), name)
        # Each signature came by the rules of its package: credentials, and the
        # download form for the package that uses it.
        # The index's signature is asked for too, like the index without
        # credentials; this vendor signs no index (404), which is no fault.
        self.assertEqual(self.vendor.requests(), [
            "GET /upd_info/admin.ver -", "GET /upd_info/admin.ver.minisig -",
            "GET /upd_info//mod_base.nup bob", "GET /upd_info//mod_base.nup.minisig bob",
            "GET /upd_info/mod_inc.nup bob", "GET /upd_info/mod_inc.nup.minisig bob",
            "POST /cgi-bin/download.cgi?pkg/linux_en.nup file=pkg/linux_en.nup bob",
            "POST /cgi-bin/download.cgi?pkg/linux_en.nup.minisig "
            "file=pkg/linux_en.nup.minisig bob"])
        # The mirror's index has its usual form: no word of signatures.
        index = read(self.mirror_path("admin.ver"))
        self.assertNotIn(b"minisig", index)
        self.assertIn(b"[base]\nversion=5.10\nbuild=510\n", index)

        rc, out, err = self.run_umc(self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"[VELTO_FOR_LINUX]\n" + self.remote_ok() + self.local_ok(3)
                         + b"local copy has been up to date\n")

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_a_download_is_checked_as_it_comes_and_never_read_back(self):
        """The payload's CRC-32, and with -k the hash its signature is checked
        against, are computed as the package arrives: neither the temporary
        file nor the package in the mirror is read in the run that fetched
        it, its rescan for the index included."""
        self.serve()
        package = re.compile(r"<[^>]*(\.nup|_base\.tmp|_inc\.tmp|_nup\d{3}\.tmp)>$")
        for keys in ([], ["-k", self.pub]):
            with self.subTest(keys=keys):
                mirror = self.path("fresh%d" % len(keys))
                os.makedirs(mirror)
                rc, out, err, calls = syscall_faults.calls_by_thread(
                    [prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p", PASSWORD]
                    + keys + [mirror, "VELTO_FOR_LINUX"], ["read", "pread64"])
                self.assertEqual((rc, err), (0, b""), out)
                self.assertIn(b"downloading 3 files\n", out)
                reads = [line for line in calls["read"] + calls["pread64"]
                         if package.search(line.split("(", 1)[1].split(",", 1)[0])]
                self.assertEqual(reads, [])

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_a_signed_scan_reads_each_package_once(self):
        """The signature's hash is computed in the pass that checks the
        payload's CRC-32 and kept with it: a no-op run (its scan and the
        rescan for the index) and a -c run read each mirror package once."""
        self.serve()
        rc, _, err = self.run_umc(self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        names = ["mod_base.nup", "mod_inc.nup", "linux_en.nup"]
        cmd = [prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p", PASSWORD, "-k",
               self.pub]
        for mode in ([], ["-c"]):
            with self.subTest(mode=mode):
                rc, out, err, calls = syscall_faults.calls_by_thread(
                    cmd + mode + [self.mirror, "VELTO_FOR_LINUX"], ["pread64"])
                self.assertEqual((rc, err), (0, b""), out)
                self.assertIn(b"local copy has been up to date\n", out)
                for name in names:
                    path = self.mirror_path(name)
                    self.assertEqual(syscall_faults.bytes_read(calls["pread64"], path),
                                     os.path.getsize(path), name)

    def test_without_pubkey_no_signature_is_asked_for(self):
        self.serve()
        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.vendor.requests(), [
            "GET /upd_info/admin.ver -", "GET /upd_info//mod_base.nup bob",
            "GET /upd_info/mod_inc.nup bob"])
        self.assertEqual(sorted(os.listdir(self.mirror)),
                         ["admin.ver", "mod_base.nup", "mod_inc.nup"])

    def test_unsigned_downloads_never_enter_the_mirror(self):
        base = os.path.join(self.root, PACKAGES["base"][0])
        inc = os.path.join(self.root, PACKAGES["inc"][0])

        def by_other_key():
            sign(self.other_sec, base)

        def of_another_file():
            shutil.copyfile(inc + ".minisig", base + ".minisig")

        def damaged():
            text = read(base + ".minisig").split(b"\n")
            text[1] = text[1][:20] + b"*" + text[1][21:]
            write(base + ".minisig", b"\n".join(text))

        def comment_changed():
            text = read(base + ".minisig").split(b"\n")
            text[2] += b" build:999"
            write(base + ".minisig", b"\n".join(text))

        # name, change to the vendor tree, server switches, the line's end,
        # reason (with the key ids the refusal names), tries of the pair (a
        # signature that does not match the package may be one of a newer
        # release: the pair is fetched again)
        v, o = self.pub, self.other_pub
        cases = [
            ("no signature on the server", lambda: os.unlink(base + ".minisig"), [],
             b"object not found\n", b"its signature could not be fetched (object not found)", 1),
            ("signature refused by the server", None,
             ["--status", "/upd_info/mod_base.nup.minisig=500"],
             b"server error\n", b"its signature could not be fetched "
             b"(server error)", 1),
            ("signed by another key", by_other_key, [],
             b"signed by a key not in the public-key file\n",
             b"signed by a key not in the public-key file" + key_ids(o, v), 1),
            ("signature of another file", of_another_file, [],
             b"signature does not match the file\n",
             b"signature does not match the file" + key_ids(v, v), 3),
            ("damaged signature file", damaged, [], b"signature file damaged\n",
             b"signature file damaged" + key_ids(None, v), 1),
            ("trusted comment changed", comment_changed, [], b"trusted comment altered\n",
             b"trusted comment altered" + key_ids(v, v), 1),
        ]
        for name, change, switches, line_end, reason, tries in cases:
            with self.subTest(name):
                for f in os.listdir(self.mirror):
                    os.unlink(self.mirror_path(f))
                if os.path.exists(self.path("requests.log")):
                    os.unlink(self.path("requests.log"))
                sign(self.sec, base)
                if change:
                    change()
                old = self.old_base()
                sign(self.sec, self.mirror_path("mod_base.nup"))
                old_sig = read(self.mirror_path("mod_base.nup.minisig"))
                vendor = self.serve(*switches)
                p = subprocess.Popen([prog("veltoumc"), "-s", vendor.host, "-u", USER, "-p",
                                      PASSWORD, "-k", self.pub, self.mirror],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = p.communicate(timeout=60)
                rc = p.returncode
                vendor.stop()
                self.assertEqual(rc, 1)
                # The incremental update, signed, rests on the base module
                # that stayed out: it stays out too.
                self.assertEqual(err, b"warning: package 'base_module' (mod_base.nup) refused: "
                                 + reason + b", the mirror keeps its copy\n" + INC_WITHOUT_BASE)
                self.assertEqual(out, self.remote_ok() + self.local_ok(1)
                                 + b"downloading 2 files\ndownloading base module... "
                                 + progress(self.sizes["base"]) * tries + line_end
                                 + b"downloading inc module... " + progress(self.sizes["inc"])
                                 + OK)
                self.assertEqual(vendor.requests().count("GET /upd_info//mod_base.nup bob"),
                                 tries)
                self.assertEqual(read(self.mirror_path("mod_base.nup")), old)
                self.assertEqual(read(self.mirror_path("mod_base.nup.minisig")), old_sig)
                self.assertIn(b"[base]\nversion=5.00\nbuild=500\n",
                              read(self.mirror_path("admin.ver")))
                self.assertEqual(sorted(os.listdir(self.mirror)),
                                 ["admin.ver", "mod_base.nup", "mod_base.nup.minisig"])
                # No temporary file of this run is left (others may run at the same time).
                self.assertEqual([f for f in os.listdir(tempfile.gettempdir())
                                  if f.startswith("veltoumc%d" % p.pid)], [])

    def test_release_published_between_package_and_signature(self):
        # The vendor replaces the incremental update and its signature after
        # the package was sent and before its signature is asked for: the
        # signature does not match the package, so the pair is fetched
        # again, and the newer pair enters the mirror together.
        newer = self.path("newer")
        shutil.copytree(self.root, newer)
        rel, header, payload = PACKAGES["inc"]
        mknup(os.path.join(newer, rel), payload, **dict(header, version="5.13", build=513))
        sign(self.sec, os.path.join(newer, rel))
        self.serve("--publish", "/upd_info/mod_inc.nup=" + newer)
        rc, out, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"downloading inc module... " + progress(self.sizes["inc"]) * 2 + OK, out)
        # The index, its signature, the base module and its signature first.
        self.assertEqual(self.vendor.requests()[4:], [
            "GET /upd_info/mod_inc.nup bob", "GET /upd_info/mod_inc.nup.minisig bob",
            "GET /upd_info/mod_inc.nup bob", "GET /upd_info/mod_inc.nup.minisig bob"])
        for name in ("mod_inc.nup", "mod_inc.nup.minisig"):
            self.assertEqual(read(self.mirror_path(name)),
                             read(os.path.join(newer, "upd_info", name)))
        self.assertIn(b"[inc]\nversion=5.13\nbuild=513\n", read(self.mirror_path("admin.ver")))

    def test_mirror_copies_without_a_valid_signature_are_fetched_again(self):
        self.serve()
        for key in ("base", "inc"):
            shutil.copyfile(os.path.join(self.root, PACKAGES[key][0]),
                            self.mirror_path(os.path.basename(PACKAGES[key][0])))
        # The base module's signature is another key's, the update has none.
        sign(self.other_sec, self.mirror_path("mod_base.nup"))
        rc, out, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"downloading 2 files\n", out)
        self.assertEqual(self.vendor.requests()[2:], [
            "GET /upd_info//mod_base.nup bob", "GET /upd_info//mod_base.nup.minisig bob",
            "GET /upd_info/mod_inc.nup bob", "GET /upd_info/mod_inc.nup.minisig bob"])
        for name in ("mod_base.nup", "mod_inc.nup"):
            self.assertTrue(verifies(self.pub, self.mirror_path(name)), name)
        # The same copies count without --pubkey: nothing is fetched then.
        os.unlink(self.mirror_path("mod_inc.nup.minisig"))
        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"local copy has been up to date\n", out)

    @unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
    def test_signature_that_cannot_be_read_leaves_the_index_as_it_was(self):
        # A signature file the scan for the index cannot read says nothing
        # about the package: the scan is incomplete, the index is kept and
        # the run fails, rather than list the package as build 0.
        self.serve()
        rc, _, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        index = self.mirror_path("admin.ver")
        sig = self.mirror_path("mod_base.nup.minisig")
        args = [prog("veltoumc"), "-s", self.vendor.host, "-u", USER, "-p", PASSWORD, "-k",
                self.pub, self.mirror]
        _, _, _, calls = syscall_faults.trace(args, ["openat"], children=False)
        opens = [i for i, line in enumerate(calls["openat"], 1) if '"%s"' % sig in line]
        self.assertGreaterEqual(len(opens), 2, calls["openat"])
        write(index, b"the index of an earlier run\n")
        rc, out, err, hit = syscall_faults.inject(args, "openat", opens[-1], "EIO",
                                                  children=False)
        self.assertIn(sig, hit)
        self.assertEqual((rc, err), (1, b"error: cannot read '%s': signature file unreadable\n"
                                        b"error: mirror not read whole, '%s' left as it was\n"
                                     % (sig.encode(), index.encode())))
        self.assertEqual(read(index), b"the index of an earlier run\n")
        rc, _, err = self.run_umc(self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"[base]\nversion=5.10\nbuild=510\n", read(index))

    def test_several_keys_in_the_public_key_file(self):
        both = self.path("keys", "both.pub")
        write(both, read(self.other_pub) + read(self.pub))
        sign(self.other_sec, os.path.join(self.root, PACKAGES["inc"][0]))
        self.serve()
        rc, out, err = self.umc("-u", USER, "-p", PASSWORD, "--pubkey", both, self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(verifies(self.other_pub, self.mirror_path("mod_inc.nup")))
        self.assertTrue(verifies(self.pub, self.mirror_path("mod_base.nup")))

    def test_a_key_rotated_and_then_revoked(self):
        """The README's rotation: the installation's velto.pub lists the old
        key and the new one while the vendor moves to the new one; then the
        old key goes into velto.revoked beside it."""
        keys = self.path("inst")
        os.makedirs(keys)
        pub = os.path.join(keys, "velto.pub")
        write(pub, read(self.pub) + read(self.other_pub))
        base, inc = (os.path.join(self.root, PACKAGES[k][0]) for k in ("base", "inc"))
        self.serve()
        args = ["-u", USER, "-p", PASSWORD, "-k", pub, self.mirror]
        rc, _, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        # The vendor signs its next update with the new key: both count.
        mknup(inc, b"J" * 700, **dict(PACKAGES["inc"][1], build=513))
        sign(self.other_sec, inc)
        self.index = self.index.replace(b"build=512", b"build=513")
        write(os.path.join(self.root, "upd_info", "admin.ver"), self.index)
        rc, out, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"downloading 1 files\n", out)

        # The old key revoked: the mirror's base module, signed by it, counts
        # as not there, and the server's copy, still signed by it, is refused.
        write(os.path.join(keys, "velto.revoked"), read(self.pub))
        rc, out, err = self.umc(*args)
        self.assertEqual((rc, err), (1, b"warning: package 'base_module' (mod_base.nup) "
                                        b"refused: signed by a revoked key"
                                        + key_ids(self.pub, self.other_pub)
                                        + b", the mirror keeps its copy\n"
                                        # the update resting on it stays out
                                        + INC_WITHOUT_BASE))
        # Signed anew with the new key, it comes in.
        sign(self.other_sec, base)
        rc, out, err = self.umc(*args)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(verifies(self.other_pub, self.mirror_path("mod_base.nup")))

        # A revoked-keys file that cannot be used stops the run before the
        # server is asked, naming the file that is at fault.
        revoked = os.path.join(keys, "velto.revoked")
        for text, reason, named in (
                (b"garbage\n", b"revoked-keys file damaged", revoked),
                (read(self.pub) + read(self.other_pub),
                 b"every key of the public-key file is revoked", pub)):
            with self.subTest(reason=reason):
                write(revoked, text)
                rc, out, err = self.umc(*args)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err, b"error: cannot use public-key file '%s': %s\n"
                                 % (named.encode(), reason))


if __name__ == "__main__":
    unittest.main()
