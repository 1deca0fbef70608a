"""veltoupd as a user meets it: banner, usage texts, return values, velto.ver."""
import os
import shutil
import stat

from vtest import TempDirTest, prog, read, run, velto_ver, write

BANNER = (b"VELTO Command-line update system \r\n"
          b"Applies update packages from a mirror directory to a VELTO installation\r\n"
          b"\r\n")
SHORT_USAGE = (b"Usage: VELTOUPD mirror [directory] [parameters]\r\n"
               b"To get the parameter list enter VELTOUPD /help\r\n\r\n")
NOT_INSTALLED = (b"Searching for current version...\r\n"
                 b"\r\nError 109:\r\nVELTO anti-virus system is not installed in location "
                 b"selected or its installation is damaged.\r\n")
REFUSED = (b"Searching for current version...\r\n"
           b"\r\nError 108:\r\nSpecified system can not be updated from a remote computer nor "
           b"it can be updated running a different operating system than the one used upon "
           b"initail installation of VELTO system. Update the system under the same operating "
           b"system as the one originally used during installation.\r\n")


class CommandLine(TempDirTest):

    def test_no_arguments_prints_short_usage(self):
        rc, out, err = run([prog("veltoupd")])
        self.assertEqual(rc, 0)
        self.assertEqual(out, BANNER + SHORT_USAGE)
        self.assertEqual(err, b"")

    def test_help_wins_over_everything_and_touches_nothing(self):
        os.makedirs(self.path("mirror"))
        for flag in ("-?", "-HELP", "  -help"):
            rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.tmp, "-update", flag])
            self.assertEqual(rc, 0, flag)
            self.assertTrue(out.startswith(BANNER + b"Usage: VELTOUPD mirror [directory] "
                                           b"[parameters]\r\n\r\nmirror        : Directory"))
            self.assertIn(b"                will be used instead \r\nparameters:\r\n", out)
            self.assertTrue(out.endswith(
                b"is displayed and update options of a particular computer are presented."
                b"\r\n\r\n"))
            self.assertEqual(out.count(b"\r\n"), 3 + 25)
            self.assertEqual(out.replace(b"\r\n", b"").count(b"\n"), 0)
        self.assertFalse(os.path.exists(self.path("velto.ver")))

    def test_show_retvals_lists_eighteen_values(self):
        rc, out, _ = run([prog("veltoupd"), "-show_retvals"])
        self.assertEqual(rc, 0)
        body = out[len(BANNER):]
        lines = body.split(b"\r\n")
        self.assertEqual(lines[0], b"List of available return values:")
        self.assertEqual(lines[1], b"value   definition")
        values = lines[2:-1]
        self.assertEqual(len(values), 18)
        self.assertEqual(values[0], b"      0   OK")
        self.assertEqual(values[4], b"      4   Newer version of VELTO system available")
        self.assertEqual(values[5], b"    100   Error occured while reading the file")
        self.assertEqual(values[17],
                         b"    112   File not signed with valid electronic signature.")
        self.assertEqual(lines[-1], b"")

    def test_missing_version_file_gives_109(self):
        os.makedirs(self.path("mirror"))
        rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.path("inst")])
        self.assertEqual(rc, 109)
        self.assertEqual(out, BANNER + NOT_INSTALLED)

    def test_windows_platform_refused_unless_forced(self):
        os.makedirs(self.path("mirror"))
        write(self.path("inst", "velto.ver"), velto_ver(platform="WinNT"))
        rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.path("inst")])
        self.assertEqual(rc, 108)
        self.assertEqual(out, BANNER + REFUSED)
        rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.path("inst"), "-force"])
        self.assertLess(rc, 100)
        self.assertNotIn(b"Error 108", out)

    def test_installation_directory_from_program_path(self):
        """Started as DIR/veltoupd it uses DIR/; by bare name through PATH, "./"."""
        inst = self.path("inst")
        os.makedirs(inst)
        shutil.copy(prog("veltoupd"), os.path.join(inst, "veltoupd"))
        write(os.path.join(inst, "velto.ver"), velto_ver())
        os.makedirs(self.path("mirror"))
        # Named by its full path: velto.ver is found beside the program.
        rc, out, _ = run([os.path.join(inst, "veltoupd"), self.path("mirror")], cwd=self.tmp)
        self.assertLess(rc, 100, out)
        # By bare name found through PATH: the current directory is used, which
        # here holds no velto.ver.
        env = dict(os.environ, PATH=inst + os.pathsep + os.environ.get("PATH", ""))
        rc, out, _ = run(["veltoupd", "mirror"], cwd=self.tmp, env=env)
        self.assertEqual(rc, 109, out)
        rc, out, _ = run(["veltoupd", "mirror"], cwd=inst, env=env)
        self.assertLess(rc, 100, out)

    def test_directory_without_trailing_slash_gets_one(self):
        write(self.path("inst", "velto.ver"), velto_ver())
        os.makedirs(self.path("mirror"))
        rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.path("inst")])
        self.assertLess(rc, 100, out)
        rc, out, _ = run([prog("veltoupd"), self.path("mirror"), self.path("inst") + "/"])
        self.assertLess(rc, 100, out)
