"""The sample install package: its contents, and its update script as cron
meets it, with stand-ins for the two programs so that every pair of exit
statuses can be shown."""
import os
import pty
import shutil
import stat
import subprocess
import sys

from vtest import BIN, SOURCE, TempDirTest, prog, read, run, write

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")
DEMO_KEY = os.path.join(os.path.dirname(BIN), "demo-key")

# Records its arguments (one per line), prints a line of progress and one
# error, and exits with the status in the file named after it in the
# installation directory's "status" folder.
STAND_IN = """#!/bin/sh
name=$(basename "$0")
dir=$(dirname "$0")
printf '%s\\n' "$@" > "$dir/$name.args"
status=$(cat "$dir/status/$name" 2>/dev/null || echo 0)
echo "$name progress"
[ "$status" -ge 100 ] && echo "$name: the reason" >&2
exit "$status"
"""

# The system logger as the update script meets it: each call's arguments,
# one line per call, into $LOGGER_LOG.
LOGGER = """#!/bin/sh
printf '%s|' "$@" >> "$LOGGER_LOG"
echo >> "$LOGGER_LOG"
"""


class SamplePackage(TempDirTest):

    def setUp(self):
        super().setUp()
        if not os.path.isdir(PACKAGE):
            self.skipTest("sample package not built")
        # Shell characters in the path: the settings are never run by the shell.
        self.inst = self.path("my$(velto)`x`;&*")

    def install(self):
        rc, out, _ = run(["./install"], cwd=PACKAGE, stdin=self.inst.encode() + b"\n")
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

    def stand_ins(self):
        """The two programs replaced by STAND_IN, a logger on the PATH;
        returns the environment to run the script in."""
        for name in ("veltoumc", "veltoupd"):
            write(os.path.join(self.inst, name), STAND_IN, mode=0o755)
        write(self.path("bin", "logger"), LOGGER, mode=0o755)
        self.logged = self.path("logger.log")
        return dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"],
                    LOGGER_LOG=self.logged)

    def last_logged(self):
        lines = read(self.logged).decode().splitlines()
        os.remove(self.logged)
        self.assertEqual(len(lines), 1, lines)
        return lines[0]

    def test_update_script_for_cron(self):
        self.install()
        env = self.stand_ins()
        inst = self.inst + "/"
        keyed = os.path.exists(os.path.join(PACKAGE, "velto.pub"))
        pubkey = f"--pubkey\n{inst}velto.pub\n" if keyed else ""
        database = [line for line in read(os.path.join(self.inst, "velto.ver")).split(b"\r\n")
                    if line.startswith(b"version=")][0][8:].decode()
        fail = "-t|velto-update|-p|user.err|--|"
        note = "-t|velto-update|-p|user.notice|--|"
        warn = "-t|velto-update|-p|user.warning|--|"
        umc_failed = ("update: fetching updates from update.velto.example failed (veltoumc exit "
                      "status 1); installing from the mirror as it is\n")
        # (veltoumc, veltoupd, -v) -> (status, standard output, standard
        # error, the line logged)
        cases = [
            ((0, 1, False), (1, "", "", note + f"nothing new, virus database {database}|")),
            ((0, 2, False), (0, "", "", note + f"updated, virus database {database}|")),
            ((0, 3, False), (0, "", "", note + f"updated, virus database {database}; the "
                             "environment was upgraded: restart the resident modules|")),
            ((0, 4, False), (4, "", "", warn + "a newer version is in the mirror but was not "
                             f"installed, virus database {database}|")),
            ((0, 2, True), (0, "veltoumc progress\nveltoupd progress\n", "",
                            note + f"updated, virus database {database}|")),
            ((0, 109, False), (109, "", "veltoupd: the reason\nveltoupd progress\nupdate: "
                               "veltoupd failed with 109 (\"" + inst + "veltoupd -show_retvals\" "
                               "tells what it means)\n", fail + "failed: veltoupd returned 109|")),
            ((0, 109, True), (109, "veltoumc progress\nveltoupd progress\n",
                              "veltoupd: the reason\nupdate: veltoupd failed with 109 (\"" + inst +
                              "veltoupd -show_retvals\" tells what it means)\n",
                              fail + "failed: veltoupd returned 109|")),
            ((1, 1, False), (120, "", "veltoumc progress\n" + umc_failed,
                             fail + "fetching from update.velto.example failed (veltoumc 1); "
                             f"nothing new, virus database {database}|")),
            ((1, 2, False), (120, "", "veltoumc progress\n" + umc_failed,
                             fail + "fetching from update.velto.example failed (veltoumc 1); "
                             f"updated, virus database {database}|")),
            ((100, 109, False), (109, "", "veltoumc: the reason\nveltoumc progress\n" +
                                 umc_failed.replace("status 1", "status 100") +
                                 "veltoupd: the reason\nveltoupd progress\nupdate: veltoupd "
                                 "failed with 109 (\"" + inst + "veltoupd -show_retvals\" tells "
                                 "what it means)\n",
                                 fail + "fetching from update.velto.example failed (veltoumc "
                                 "100); failed: veltoupd returned 109|")),
        ]
        for (fetch, apply, verbose), (want, stdout, stderr, logged) in cases:
            with self.subTest(veltoumc=fetch, veltoupd=apply, verbose=verbose):
                write(os.path.join(self.inst, "status", "veltoumc"), str(fetch))
                write(os.path.join(self.inst, "status", "veltoupd"), str(apply))
                args = [os.path.join(self.inst, "update")] + (["-v"] if verbose else [])
                rc, out, err = run(args, cwd=self.tmp, env=env)
                self.assertEqual((rc, out.decode(), err.decode()), (want, stdout, stderr))
                self.assertEqual(self.last_logged(), logged)
                self.assertEqual(read(os.path.join(self.inst, "veltoumc.args")).decode(),
                                 f"-a\n{inst}velto.auth\n-s\nupdate.velto.example\n{pubkey}"
                                 f"{inst}mirror\nVELTO_FOR_LINUX_ENGLISH\n")
                self.assertEqual(read(os.path.join(self.inst, "veltoupd.args")).decode(),
                                 f"{inst}mirror\n-update\n")

        # Without velto.pub no signature is asked for; a wrong option is
        # refused before anything runs.
        if keyed:
            os.remove(os.path.join(self.inst, "velto.pub"))
        write(os.path.join(self.inst, "status", "veltoumc"), "0")
        write(os.path.join(self.inst, "status", "veltoupd"), "1")
        rc, out, err = run([os.path.join(self.inst, "update")], cwd=self.tmp, env=env)
        self.assertEqual((rc, out, err), (1, b"", b""))
        self.assertNotIn("--pubkey", read(os.path.join(self.inst, "veltoumc.args")).decode())
        os.remove(os.path.join(self.inst, "veltoumc.args"))
        os.remove(self.logged)
        for wrong in (["-x"], ["now"]):
            rc, out, err = run([os.path.join(self.inst, "update")] + wrong, cwd=self.tmp, env=env)
            self.assertEqual(rc, 121, wrong)
            self.assertTrue(err.endswith(b"usage: update [-v]\n"), err)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "veltoumc.args")))
        self.assertFalse(os.path.exists(self.logged))

    def test_update_script_shows_progress_on_a_terminal(self):
        self.install()
        env = self.stand_ins()
        write(os.path.join(self.inst, "status", "veltoupd"), "2")
        primary, secondary = pty.openpty()
        with subprocess.Popen([os.path.join(self.inst, "update")], cwd=self.tmp, env=env,
                              stdin=subprocess.DEVNULL, stdout=secondary,
                              stderr=subprocess.PIPE) as p:
            os.close(secondary)
            shown = b""
            while True:
                try:
                    chunk = os.read(primary, 4096)
                except OSError:  # EIO once the last writer is gone
                    break
                if not chunk:
                    break
                shown += chunk
            err = p.stderr.read()
        os.close(primary)
        self.assertEqual((p.returncode, shown, err),
                         (0, b"veltoumc progress\r\nveltoupd progress\r\n", b""))

    def test_settings_are_never_run_by_the_shell(self):
        self.install()
        env = self.stand_ins()
        script = read(os.path.join(self.inst, "update")).replace(
            b"server=update.velto.example\n",
            b"server=$(touch pwned)`touch pwned2`;touch pwned3 # the operator's note\n")
        write(os.path.join(self.inst, "update"), script, mode=0o755)
        rc, _, err = run([os.path.join(self.inst, "update")], cwd=self.tmp, env=env)
        self.assertEqual(rc, 0, err)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("pwned")], [])
        self.assertIn("-s\n$(touch pwned)`touch pwned2`;touch pwned3\n",
                      read(os.path.join(self.inst, "veltoumc.args")).decode())
