"""mknup, the package builder: the bytes it writes and the values it refuses."""
import os
import zlib

from vendor import VendorServer
from vtest import TempDirTest, mknup, prog, read, run, write

DATA_MARKER = b"[update_data]\r\n\x1a\x00"


class Mknup(TempDirTest):

    def build(self, *args, payload=b"payload"):
        write(self.path("payload"), payload)
        return run([prog("mknup")] + list(args) + [self.path("payload"), "-o", self.path("o.nup")])

    def test_header_lines_in_writer_order(self):
        payload = b"\x00\x01 database \xff" * 100
        rc, out, err = self.build(
            "--description", "made for the language and platform named", "--display-name",
            "VELTO for Linux", "--setup", "setup.sh", "--language", "english", "--platform",
            "linux", "--app-build", "2010", "--req-mod=510", "--app-opt", "1300", "--app-min",
            "1100", "--date", "2024-05-01", "--build", "531", "--version", "5.31", "--type",
            "VELTO_FOR_LINUX_ENGLISH", payload=payload)
        self.assertEqual((rc, out, err), (0, b"", b""))
        expected = (b"[update_info]\r\n"
                    b"build=531\r\napp_min=1100\r\napp_opt=1300\r\nreq_mod=510\r\n"
                    b"app_build=2010\r\n"
                    + b"filesize=%d\r\ncrc=%d\r\n" % (len(payload), zlib.crc32(payload))
                    + b"type=VELTO_FOR_LINUX_ENGLISH\r\nversion=5.31\r\ndate=2024-05-01\r\n"
                    b"platform=linux\r\nlanguage=english\r\nsetup=setup.sh\r\n"
                    b"display_name=VELTO for Linux\r\n"
                    b"description=made for the language and platform named\r\n"
                    + DATA_MARKER + payload)
        self.assertEqual(read(self.path("o.nup")), expected)
        self.assertEqual(os.stat(self.path("o.nup")).st_mode & 0o777, 0o644)

    def test_only_given_options_become_lines(self):
        rc, _, _ = self.build("--type", "base_module", payload=b"")
        self.assertEqual(rc, 0)
        self.assertEqual(read(self.path("o.nup")),
                         b"[update_info]\r\nfilesize=0\r\ncrc=0\r\ntype=base_module\r\n"
                         + DATA_MARKER)

    def test_overrides_for_damaged_packages(self):
        rc, _, _ = self.build("--type", "base_module", "--filesize", "-1", "--crc", "4294967295")
        self.assertEqual(rc, 0)
        self.assertTrue(read(self.path("o.nup")).startswith(
            b"[update_info]\r\nfilesize=-1\r\ncrc=4294967295\r\ntype=base_module\r\n"))

    def test_refusals(self):
        write(self.path("o.nup"), b"old")
        cases = [
            (["--type", "base module"], b"--type: \"base module\" is read as a word"),
            (["--type", "a", "--version", "5\t31"], b"may not contain blanks or tabs"),
            (["--type", "a", "--description", "two\r\nlines"], b"may not contain CR or LF"),
            (["--type", "a", "--display-name", "x\ny"], b"may not contain CR or LF"),
            (["--type", "a", "--build", "5x"], b"not a decimal number from 0 to 4294967295"),
            (["--type", "a", "--build", "4294967296"], b"not a decimal number"),
            (["--type", "a", "--build", "-1"], b"not a decimal number"),
            (["--type", "a", "--crc", "-2147483649"], b"not a decimal number"),
            (["--type", ""], b"--type: the value is empty"),
            (["--type", "a", "--description", "runs setup=evil"],
             b"a value contains \"setup\""),
            (["--type", "VELTO_FOR_version=9", "--version", "5"],
             b"a value contains \"version\""),
            (["--type", "a", "--description", "d" * 65519], b"may not exceed 65519"),
        ]
        for args, message in cases:
            rc, out, err = self.build(*args)
            self.assertEqual(rc, 1, args)
            self.assertEqual(out, b"", args)
            self.assertTrue(err.startswith(b"mknup: "), err)
            self.assertIn(message, err, args)
            self.assertEqual(read(self.path("o.nup")), b"old", args)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["o.nup", "payload"])

    def test_longest_header_accepted(self):
        # 15 + 12 + 11 + 18 + 13 bytes of fixed lines, the rest description.
        fixed = len(b"[update_info]\r\nfilesize=7\r\ncrc=%d\r\ntype=a\r\ndescription=\r\n"
                    % zlib.crc32(b"payload"))
        rc, _, err = self.build("--type", "a", "--description", "d" * (65519 - fixed))
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(self.path("o.nup")).index(DATA_MARKER) + 17, 65536)

    def test_usage_errors(self):
        write(self.path("payload"), b"x")
        for args in ([], ["--type", "a", self.path("payload")], ["--type", "a", "-o", "x"],
                     ["--bogus", "1"], ["--type"], ["--type", "a", "-o"],
                     ["--version", "1", self.path("payload"), "-o", self.path("x")],
                     ["--type", "a", self.path("payload"), self.path("payload"), "-o", "x"]):
            rc, out, err = run([prog("mknup")] + args)
            self.assertEqual(rc, 2, args)
            self.assertTrue(err.startswith(b"mknup: "), args)
        rc, out, err = run([prog("mknup"), "--type", "a", self.path("nothing"), "-o", "x"])
        self.assertEqual(rc, 1)
        self.assertIn(b"cannot read", err)

    def test_help(self):
        for flag in ("-h", "--help"):
            rc, out, err = run([prog("mknup"), flag])
            self.assertEqual(rc, 0)
            self.assertTrue(out.startswith(b"Usage: mknup --type TYPE [header options] PAYLOAD"
                                           b" -o OUT.nup\n"))
            for option in (b"--type", b"--version", b"--build", b"--date", b"--app-min",
                           b"--app-opt", b"--req-mod", b"--app-build", b"--platform",
                           b"--language", b"--setup", b"--display-name", b"--description",
                           b"--filesize", b"--crc", b"-o FILE"):
                self.assertIn(option, out)

    def test_python_helper(self):
        path = mknup(self.path("m", "base.nup"), b"db", type="base_module", version="5.31",
                     build=531, app_min=1100)
        self.assertEqual(read(path),
                         b"[update_info]\r\nbuild=531\r\napp_min=1100\r\nfilesize=2\r\n"
                         + b"crc=%d\r\n" % zlib.crc32(b"db")
                         + b"type=base_module\r\nversion=5.31\r\n" + DATA_MARKER + b"db")
        with self.assertRaises(AssertionError):
            mknup(self.path("bad.nup"), b"", type="a b")


class Index(TempDirTest):
    """mknup --index: the update index of a private publisher's directory,
    as veltoumc reads it and as veltoumc writes a mirror's."""

    def package(self, name, *header, payload=b"payload", index="admin.ver"):
        write(self.path("payload"), payload)
        out = self.path("pub", name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        rc, so, se = run([prog("mknup")] + list(header) + [self.path("payload"), "-o", out,
                                                            "--index", self.path("pub", index)])
        return rc, so, se, (os.path.getsize(out) if os.path.exists(out) else None)

    def test_sections_written_replaced_and_kept(self):
        base = ["--type", "base_module", "--version", "5.40", "--build", "540", "--date",
                "2026-12-15", "--app-min", "2000", "--app-opt", "2100"]
        inc = ["--type", "incremental_update", "--version", "5.41", "--build", "541", "--date",
               "2026-12-17", "--req-mod", "540"]
        env = ["--type", "VELTO_FOR_LINUX_ENGLISH", "--app-build", "2010", "--date",
               "2026-12-16", "--platform", "linux", "--language", "english", "--display-name",
               "VELTO for Linux (English)", "--description", "Program release 2.010"]
        # An index that begins with a package of the publisher's own, fetched
        # through the download form: kept as it is.
        own = "[VELTO_FOR_OWN]\r\napp_build=7\r\nfile=http://own.example/o.nup\r\nfile_auth=1\r\n"
        write(self.path("pub", "admin.ver"), own)
        sizes = {}
        for name, header in (("linux_en.nup", env), ("mod_inc.nup", inc),
                             ("mod_base.nup", base)):
            rc, so, se, sizes[name] = self.package(name, *header)
            self.assertEqual((rc, so, se), (0, b"", b""), name)
        sections = {
            "base": "[base]\nversion=5.40\nbuild=540\ndate=2026-12-15\napp_min=2000\n"
                    "app_opt=2100\nfile=%%CurrentPath%%/mod_base.nup\nfilesize=%d\nfile_auth=0\n\n"
                    % sizes["mod_base.nup"],
            "inc": "[inc]\nversion=5.41\nbuild=541\ndate=2026-12-17\nreq_mod=540\n"
                   "file=%%CurrentPath%%/mod_inc.nup\nfilesize=%d\nfile_auth=0\n\n"
                   % sizes["mod_inc.nup"],
            "env": "[VELTO_FOR_LINUX_ENGLISH]\ndisplay_name=VELTO for Linux (English)\n"
                   "app_build=2010\ndate=2026-12-16\nlanguage=english\nplatform=linux\n"
                   "file=%%CurrentPath%%/linux_en.nup\nfilesize=%d\nfile_auth=0\n"
                   "description=Program release 2.010\n\n" % sizes["linux_en.nup"],
        }
        index = read(self.path("pub", "admin.ver")).decode()
        self.assertEqual(index, sections["base"] + sections["inc"] + own +
                         sections["env"])
        # A new update replaces the section of its kind, nothing else.
        inc[5], inc[3] = "542", "5.42"
        rc, _, _, size = self.package("mod_inc.nup", *inc, payload=b"newer")
        self.assertEqual(rc, 0)
        self.assertEqual(read(self.path("pub", "admin.ver")).decode(), index.replace(
            sections["inc"], sections["inc"].replace("5.41", "5.42").replace("541", "542")
            .replace("filesize=%d" % sizes["mod_inc.nup"], "filesize=%d" % size)))

    def test_veltoumc_mirrors_what_it_made(self):
        self.package("mod_base.nup", "--type", "base_module", "--version", "5.40", "--build",
                     "540", "--date", "2026-12-15")
        self.package("mod_inc.nup", "--type", "incremental_update", "--version", "5.41",
                     "--build", "541", "--date", "2026-12-17", "--req-mod", "540")
        os.rename(self.path("pub"), self.path("www-pub"))
        os.makedirs(self.path("www", "upd_info"))
        os.rename(self.path("www-pub"), self.path("www", "upd_info", "pub"))
        mirror = self.path("mirror")
        os.makedirs(mirror)
        with VendorServer(self.path("www")) as vendor:
            rc, out, err = run([prog("veltoumc"), "-t", "-s", vendor.host + "/upd_info/pub",
                                "--offer", self.path("offer"), mirror])
        self.assertEqual((rc, out, err), (0, b"", b""))
        for name in ("mod_base.nup", "mod_inc.nup"):
            self.assertEqual(read(os.path.join(mirror, name)),
                             read(self.path("www", "upd_info", "pub", name)))
        self.assertEqual(read(self.path("offer")), b"version=5.41\nbuild=541\ndate=2026-12-17\n")

    def test_an_index_elsewhere_is_refused_before_anything_is_written(self):
        os.makedirs(self.path("other"))
        rc, so, se, size = self.package("mod_base.nup", "--type", "base_module",
                                        index="../other/admin.ver")
        self.assertEqual((rc, so, size), (1, b"", None))
        self.assertEqual(se.decode(), "mknup: --index %s: the index must lie in the directory "
                                      "of %s\n" % (self.path("pub", "../other/admin.ver"),
                                                   self.path("pub", "mod_base.nup")))
        self.assertFalse(os.path.exists(self.path("other", "admin.ver")))
