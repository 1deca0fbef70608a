"""`veltoupd MIRROR`: the installed state, the mirror's package table and what
can be updated, compared byte for byte."""
import os

from vtest import TempDirTest, mknup, prog, run, velto_ver, write

BANNER = (b"VELTO Command-line update system \r\n"
          b"Applies update packages from a mirror directory to a VELTO installation\r\n"
          b"\r\n")
TABLE_HEAD = (b"File         Type           Version  Platform    Language\r\n"
              b"============ ============== ======== =========== ==========\r\n")
CURRENT = b"\r\nReturn value 1:\r\nCurrent version of VELTO system installed\r\n"
NEWER = b"\r\nReturn value 4:\r\nNewer version of VELTO system available\r\n"


def installed(version=b"5.20", app_build=2005, language=b"english", platform=b"linux"):
    return (b"Searching for current version...\r\n"
            b"\r\nInformation on the VELTO current version installed:\r\n\r\n"
            b"Version             : " + version + b"\r\n"
            + b"Environment version : %d.%03d\r\n" % (app_build // 1000, app_build % 1000)
            + b"Language            : " + language + b"\r\n"
            b"Platform            : " + platform + b"\r\n\r\n")


class Mirror(TempDirTest):
    """Each test fills self.mirror and states every line the run prints."""

    def setUp(self):
        super().setUp()
        self.mirror = self.path("mirror")
        os.makedirs(self.mirror)
        self.lines = {}  # package file name -> its table line

    def package(self, name, line, payload=b"payload", **header):
        mknup(os.path.join(self.mirror, name), payload, **header)
        self.lines[name] = line

    def table(self):
        """The table lines in the order the directory yields the packages."""
        names = os.listdir(self.mirror) if os.path.isdir(self.mirror) else []
        return b"".join(self.lines[n] for n in names if n in self.lines)

    def check(self, ver, *options, err=b""):
        """Run veltoupd on the mirror for an installation with velto.ver ver;
        err is what standard error must hold."""
        write(self.path("inst", "velto.ver"), ver)
        rc, out, got = run([prog("veltoupd"), self.mirror, self.path("inst")] + list(options))
        self.assertEqual(got, err)
        return rc, out

    def expect(self, head, offers, result):
        """The whole output: banner, installed state, table, offers, result."""
        return (BANNER + head
                + b"Information on update files in the directory %s/:\r\n\r\n"
                % self.mirror.encode() + TABLE_HEAD + self.table() + b"\r\n" + offers + result)

    def test_empty_mirror(self):
        rc, out = self.check(velto_ver())
        self.assertEqual(out, self.expect(installed(), b"", CURRENT))
        self.assertEqual(rc, 1)

    def test_missing_mirror_is_an_empty_one_said_on_standard_error(self):
        # The same table and value as an empty mirror; the reason goes to
        # standard error, where cron mails it.
        for name, make, reason in (
                ("missing", lambda: None, b"No such file or directory"),
                ("a file", lambda: write(self.mirror, b"x"), b"Not a directory")):
            with self.subTest(name):
                os.rmdir(self.mirror) if os.path.isdir(self.mirror) else os.unlink(self.mirror)
                make()
                rc, out = self.check(velto_ver(), err=b"%s/: %s\r\n" % (self.mirror.encode(),
                                                                        reason))
                self.assertEqual(out, self.expect(installed(), b"", CURRENT))
                self.assertEqual(rc, 1)
                if not os.path.exists(self.mirror):
                    os.makedirs(self.mirror)

    def worked_example(self):
        """Installed 5.00 (build 500 on base 500, environment 1.200); the mirror
        has a base module 510, an incremental update 512 on it and a matching
        environment 1.250."""
        self.package("mod_base.nup", b"mod_base.nup base module       5.10\r\n",
                     type="base_module", version="5.10", build=510, app_min=1100,
                     app_opt=1300, date="2024-05-01")
        self.package("mod_inc.nup", b"mod_inc.nup  inc. module       5.12\r\n",
                     type="incremental_update", version="5.12", build=512, req_mod=510)
        self.package("linux_english_release.nup",
                     b"linux_english_release.nup environment       1.250 linux       "
                     b"english   \r\n",
                     type="VELTO_FOR_LINUX_ENGLISH", app_build=1250, platform="linux",
                     language="english", setup="setup.sh", display_name="VELTO for Linux")
        return velto_ver(version="5.00", build=500, mod_build=500, app_build=1200)

    def test_base_incremental_and_matching_environment(self):
        ver = self.worked_example()
        offers = (b"Virus database, version 5.00 can be updated to version 5.12.\r\n"
                  b"Environment version 1.200 can be upgraded to version 1.250.\r\n")
        rc, out = self.check(ver)
        self.assertEqual(out, self.expect(installed(b"5.00", 1200), offers, NEWER))
        self.assertEqual(rc, 4)

    def test_minimal_mode_leaves_the_optional_environment(self):
        ver = self.worked_example()
        offers = b"Virus database, version 5.00 can be updated to version 5.12.\r\n"
        rc, out = self.check(ver, "-minimal")
        self.assertEqual(out, self.expect(installed(b"5.00", 1200), offers, NEWER))
        self.assertEqual(rc, 4)

    def test_foreign_language_environment_is_listed_not_used(self):
        self.package("base.nup", b"base.nup     base module       5.20\r\n",
                     type="base_module", version="5.20", build=520, app_min=1000, app_opt=9000)
        self.package("german.nup",
                     b"german.nup   environment       3.001 linux       german    \r\n",
                     type="VELTO_FOR_LINUX_GERMAN", app_build=3001, platform="linux",
                     language="german")
        self.package("case.nup",
                     b"case.nup     environment       3.002 linux       English   \r\n",
                     type="VELTO_FOR_LINUX_ENGLISH", app_build=3002, platform="linux",
                     language="English")
        self.package("bsd.nup",
                     b"bsd.nup      environment    12345.678 freebsd     english   \r\n",
                     type="VELTO_FOR_FREEBSD", app_build=12345678, platform="freebsd",
                     language="english")
        rc, out = self.check(velto_ver())
        self.assertEqual(out, self.expect(installed(), b"", CURRENT))
        self.assertEqual(rc, 1)

    def test_unreadable_and_unknown_packages(self):
        os.symlink("nowhere", os.path.join(self.mirror, "gone.nup"))
        self.lines["gone.nup"] = b"gone.nup     error 100\r\n"
        write(os.path.join(self.mirror, "empty.nup"), b"")
        self.lines["empty.nup"] = b"empty.nup    error 100\r\n"
        write(os.path.join(self.mirror, "damaged.nup"), b"[update_info]\r\ntype=base_module\r\n")
        self.lines["damaged.nup"] = b"damaged.nup  error 101\r\n"
        self.package("other.nup", b"other.nup    unknown\r\n", type="Base_Module", build=999)
        mknup(os.path.join(self.mirror, "x.nupx"), type="base_module")  # not a package name
        os.mkdir(os.path.join(self.mirror, "folder.nup"))  # not a file: no line
        write(os.path.join(self.mirror, "readme.txt"), b"[update_info]")
        # Only the package that cannot be opened is named on standard error;
        # an empty one is read whole and found to hold nothing.
        rc, out = self.check(velto_ver(), err=b"%s/gone.nup: No such file or directory\r\n"
                             % self.mirror.encode())
        self.assertEqual(out, self.expect(installed(), b"", CURRENT))
        self.assertEqual(rc, 1)

    def test_incremental_update_the_mirror_cannot_install_is_not_offered(self):
        # Installed 5.20 (build 520 on base 520, environment 2.005); the
        # mirror's incremental update 5.32 rests on another base module than
        # the installed one, and the mirror lacks that base module or holds
        # one below the installed build: no database offer, one line on
        # standard error; the environment is judged as without it.
        need = b"mirror: incremental update 5.32 needs base module build %d, "
        env = (b"Environment version 2.005 can be upgraded to version 2.010.\r\n", NEWER)
        cases = [
            ("no base module", 530, None, False, need % 530 + b"the mirror holds none",
             (b"", CURRENT)),
            ("another base module", 530, 510, False, need % 530 + b"the mirror holds 510",
             (b"", CURRENT)),
            ("its base module, below the installed build", 515, 515, False,
             need % 515 + b"below the installed build 520", (b"", CURRENT)),
            ("another base module, newer environment", 530, 510, True,
             need % 530 + b"the mirror holds 510", env),
        ]
        for name, req_mod, base, with_env, line, (offers, result) in cases:
            with self.subTest(name):
                for f in os.listdir(self.mirror):
                    os.unlink(os.path.join(self.mirror, f))
                self.lines = {}
                self.package("inc.nup", b"inc.nup      inc. module       5.32\r\n",
                             type="incremental_update", version="5.32", build=532,
                             req_mod=req_mod)
                if base:
                    self.package("base.nup", b"base.nup     base module       %d\r\n" % base,
                                 type="base_module", version=str(base), build=base,
                                 app_min=2000, app_opt=2100)
                if with_env:
                    self.package("env.nup",
                                 b"env.nup      environment       2.010 linux       "
                                 b"english   \r\n",
                                 type="VELTO_FOR_LINUX_ENGLISH", app_build=2010,
                                 platform="linux", language="english")
                rc, out = self.check(velto_ver(), err=line + b"\r\n")
                self.assertEqual(out, self.expect(installed(), offers, result))
                self.assertEqual(rc, 4 if result == NEWER else 1)

    def test_needed_environment_missing_from_the_mirror(self):
        self.package("base.nup", b"base.nup     base module       6.00\r\n",
                     type="base_module", version="6.00", build=600, app_min=3000, app_opt=3999)
        offers = (b"Virus database, version 5.20 can be updated to version 6.00.\r\n"
                  b"Environment version 2.005 can be upgraded to version 0.000.\r\n")
        rc, out = self.check(velto_ver(), "-MINIMAL")
        self.assertEqual(out, self.expect(installed(), offers, NEWER))
        self.assertEqual(rc, 4)

    def test_last_base_module_in_directory_order_is_planned_with(self):
        self.package("b510.nup", b"b510.nup     base module       5.10\r\n",
                     type="base_module", version="5.10", build=510)
        self.package("b530.nup", b"b530.nup     base module       5.30\r\n",
                     type="base_module", version="5.30", build=530)
        last = [n for n in os.listdir(self.mirror) if n.startswith("b")][-1]
        if last == "b530.nup":
            offers, result = (b"Virus database, version 5.20 can be updated to version "
                              b"5.30.\r\n"), NEWER
        else:
            offers, result = b"", CURRENT  # 510 is not above the installed 520
        rc, out = self.check(velto_ver())
        self.assertEqual(out, self.expect(installed(), offers, result))
        self.assertEqual(rc, 4 if result == NEWER else 1)

    def test_builds_compare_unsigned(self):
        # 3000000000 is above 520 only as an unsigned number.
        self.package("big.nup", b"big.nup      inc. module       big\r\n",
                     type="incremental_update", version="big", build=3000000000, req_mod=520)
        offers = b"Virus database, version 5.20 can be updated to version big.\r\n"
        rc, out = self.check(velto_ver())
        self.assertEqual(out, self.expect(installed(), offers, NEWER))
        self.assertEqual(rc, 4)
