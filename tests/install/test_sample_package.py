"""The sample install package: its contents, and its update script as cron
meets it, with stand-ins for the two programs so that every pair of exit
statuses can be shown."""
import os
import shutil
import stat
import sys

from vtest import BIN, SOURCE, TempDirTest, prog, read, run, write

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")
DEMO_KEY = os.path.join(os.path.dirname(BIN), "demo-key")

# Records its arguments (one per line) and exits with the status in the file
# named after it in the installation directory's "status" folder.
STAND_IN = """#!/bin/sh
name=$(basename "$0")
dir=$(dirname "$0")
printf '%s\\n' "$@" > "$dir/$name.args"
exit "$(cat "$dir/status/$name" 2>/dev/null || echo 0)"
"""


class SamplePackage(TempDirTest):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(PACKAGE):
            self.skipTest("sample package not built")
        self.inst = self.path("my velto")

    def install(self):
        rc, out, _ = run([prog("install")], cwd=PACKAGE, stdin=self.inst.encode() + b"\n")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith(b"\nInstallation complete\n"), out)

    def test_contents(self):
        modes = {"install": 0o755, "veltoumc": 0o755, "veltoupd": 0o755, "velto": 0o755,
                 "update": 0o755, "README.install": 0o644, "README.velto": 0o644,
                 "README.update": 0o644, "velto.auth": 0o644, "velto.ver": 0o644,
                 "mirror": 0o755, "mirror/admin.ver": 0o644, "mirror/mod_base.nup": 0o644,
                 "mirror/mod_inc.nup": 0o644}
        for name, mode in modes.items():
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(PACKAGE, name)).st_mode), mode,
                             name)
        self.assertEqual(read(os.path.join(PACKAGE, "install")), read(prog("install")))
        index = read(os.path.join(PACKAGE, "mirror", "admin.ver")).decode()
        for name in ("mod_base.nup", "mod_inc.nup"):
            size = os.path.getsize(os.path.join(PACKAGE, "mirror", name))
            self.assertIn(f"file=%CurrentPath%/{name}\nfilesize={size}\n", index)
        # The package's mirror is newer than its control file, so installing
        # has something to install.
        rc, out, _ = run([prog("veltoupd"), os.path.join(PACKAGE, "mirror"), PACKAGE])
        self.assertEqual(rc, 4, out)

    def assert_signed(self, directory, pubkey):
        """Every package in directory verifies with minisign against pubkey."""
        names = [n for n in os.listdir(directory) if n.endswith(".nup")]
        self.assertTrue(names)
        for name in names:
            rc, out, err = run(["minisign", "-V", "-p", pubkey, "-m",
                                os.path.join(directory, name)])
            self.assertEqual(rc, 0, name.encode() + out + err)

    def test_packages_are_signed_with_the_shipped_key_and_no_secret_is_shipped(self):
        pubkey = os.path.join(PACKAGE, "velto.pub")
        if not os.path.exists(pubkey):
            self.skipTest("built without minisign: the sample is not signed")
        self.assertEqual(stat.S_IMODE(os.stat(pubkey).st_mode), 0o644)
        self.assertEqual(read(pubkey), read(os.path.join(DEMO_KEY, "velto.pub")))
        self.assert_signed(os.path.join(PACKAGE, "mirror"), pubkey)
        vendor = self.path("vendor")
        mksample.build_vendor(vendor, BIN, DEMO_KEY)
        self.assert_signed(os.path.join(vendor, "upd_info"), pubkey)
        secret = read(os.path.join(DEMO_KEY, "velto-demo.key")).split(b"\n")[1]
        for root in (PACKAGE, vendor):
            for top, _, files in os.walk(root):
                for name in files:
                    self.assertNotIn(secret, read(os.path.join(top, name)), name)

    def test_scanner_names_the_installed_database(self):
        self.install()
        rc, out, _ = run([os.path.join(self.inst, "velto")])
        self.assertEqual(rc, 0)
        version = [line for line in read(os.path.join(self.inst, "velto.ver")).split(b"\r\n")
                   if line.startswith(b"version=")][0][8:]
        self.assertEqual(out, b"VELTO anti-virus scanner (sample stand-in), virus database " +
                         version + b"\n")

    def test_update_script_runs_both_programs_and_passes_statuses_on(self):
        self.install()
        for name in ("veltoumc", "veltoupd"):
            write(os.path.join(self.inst, name), STAND_IN, mode=0o755)
        inst = self.inst + "/"
        # (veltoumc, veltoupd) -> the script's status
        cases = [((0, 1), 1), ((0, 2), 2), ((0, 4), 4), ((0, 105), 105),
                 ((1, 1), 120), ((1, 2), 120), ((1, 109), 109)]
        for (fetch, apply), want in cases:
            with self.subTest(veltoumc=fetch, veltoupd=apply):
                write(os.path.join(self.inst, "status", "veltoumc"), str(fetch))
                write(os.path.join(self.inst, "status", "veltoupd"), str(apply))
                rc, out, err = run([os.path.join(self.inst, "update")], cwd=self.tmp)
                self.assertEqual(rc, want, err)
                self.assertEqual(bool(err), fetch != 0, err)
                self.assertEqual(read(os.path.join(self.inst, "veltoumc.args")).decode(),
                                 f"-a\n{inst}velto.auth\n-s\nupdate.velto.example\n"
                                 f"{inst}mirror\nVELTO_FOR_LINUX_ENGLISH\n")
                self.assertEqual(read(os.path.join(self.inst, "veltoupd.args")).decode(),
                                 f"{inst}mirror\n-update\n")

    def test_settings_are_never_run_by_the_shell(self):
        self.install()
        write(os.path.join(self.inst, "veltoumc"), STAND_IN, mode=0o755)
        write(os.path.join(self.inst, "veltoupd"), STAND_IN, mode=0o755)
        script = read(os.path.join(self.inst, "update")).replace(
            b"server=update.velto.example\n",
            b"server=$(touch pwned)`touch pwned2`;touch pwned3 # the operator's note\n")
        write(os.path.join(self.inst, "update"), script, mode=0o755)
        rc, _, err = run([os.path.join(self.inst, "update")], cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("pwned")], [])
        self.assertIn("-s\n$(touch pwned)`touch pwned2`;touch pwned3\n",
                      read(os.path.join(self.inst, "veltoumc.args")).decode())
