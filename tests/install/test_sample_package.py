"""The sample install package: its contents, and its update script as cron
meets it, with stand-ins for the two programs so that every pair of exit
statuses can be shown."""
import datetime
import os
import pty
import re
import shutil
import stat
import subprocess
import sys
import time

from vtest import BIN, SOURCE, TempDirTest, prog, read, run, velto_ver, write

sys.path.insert(0, os.path.join(SOURCE, "sample"))
import mksample  # noqa: E402

PACKAGE = os.path.join(os.path.dirname(BIN), "velto-package")
DEMO_KEY = os.path.join(os.path.dirname(BIN), "demo-key")

# Records its arguments (one per line), prints a line of progress, copies to
# standard error what "status/NAME.err" holds, and exits with the status in
# "status/NAME", all in the installation directory (asked for its return
# values, it knows none). As veltoumc it writes
# "status/offer" to the file named after --offer; as veltoupd updating it
# puts "status/velto.ver" in place of velto.ver.
STAND_IN = """#!/bin/sh
[ "$1" = -show_retvals ] && exit 0
name=$(basename "$0")
dir=$(dirname "$0")
printf '%s\\n' "$@" > "$dir/$name.args"
status=$(cat "$dir/status/$name" 2>/dev/null || echo 0)
echo "$name progress"
cat "$dir/status/$name.err" >&2 2>/dev/null
prev=
for arg in "$@"; do
	[ "$prev" = --offer ] && [ -f "$dir/status/offer" ] && cp "$dir/status/offer" "$arg"
	[ "$arg" = -update ] && [ -f "$dir/status/velto.ver" ] && cp "$dir/status/velto.ver" "$dir/velto.ver"
	prev=$arg
done
exit "$status"
"""

# The system logger as the update script meets it: each call's arguments,
# one line per call, into $LOGGER_LOG.
LOGGER = """#!/bin/sh
printf '%s|' "$@" >> "$LOGGER_LOG"
echo >> "$LOGGER_LOG"
"""


def days_ago(days):
    return (datetime.datetime.now(datetime.timezone.utc).date()
            - datetime.timedelta(days=days)).isoformat()


FRESH, OLD, OLDER = days_ago(2), days_ago(20), days_ago(30)

# The mirror's admin.ver, where the script finds the release date of the
# installed database's build (5.41's comes from the offer).
MIRROR_INDEX = (
    "[base]\nversion=5.40\nbuild=540\ndate=%s\napp_min=0\napp_opt=0\n"
    "file=%%CurrentPath%%/mod_base.nup\nfilesize=1\nfile_auth=0\n\n"
    "[inc]\nversion=5.31\nbuild=531\ndate=%s\nreq_mod=530\n"
    "file=%%CurrentPath%%/mod_inc.nup\nfilesize=1\nfile_auth=0\n\n" % (OLDER, OLD))

# What veltoumc read in the server's index, as --offer tells it.
OFFER_541 = "version=5.41\nbuild=541\ndate=%s\n" % FRESH
OFFER_531 = "version=5.31\nbuild=531\ndate=%s\n" % OLD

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
        self.assertIn(b"\nInstallation complete\n\nBefore the first update:\n", out)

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

    def night(self, env, umc, umc_err, offer, upd, upd_err, ver, args):
        """One run of the update script with the stand-ins told what to do.
        Returns (status, standard output, standard error, logged line, the
        status file as a dict)."""
        stand = os.path.join(self.inst, "status")
        os.makedirs(stand, exist_ok=True)
        for name in os.listdir(stand):
            os.remove(os.path.join(stand, name))
        write(os.path.join(stand, "veltoumc"), str(umc))
        write(os.path.join(stand, "veltoupd"), str(upd))
        write(os.path.join(stand, "veltoumc.err"), umc_err)
        write(os.path.join(stand, "veltoupd.err"), upd_err)
        if offer is not None:
            write(os.path.join(stand, "offer"), offer)
        write(os.path.join(self.inst, "velto.ver"), velto_ver(version="5.31", build=531,
                                                              mod_build=530))
        if ver is not None:
            write(os.path.join(stand, "velto.ver"), velto_ver(version=ver[0], build=ver[1],
                                                              mod_build=540))
        rc, out, err = run([os.path.join(self.inst, "update")] + list(args), cwd=self.tmp,
                           env=env)
        status = dict(line.split("=", 1) for line in
                      read(os.path.join(self.inst, "velto.status")).decode().splitlines())
        return rc, out.decode(), err.decode(), self.last_logged(), status

    def test_update_script_for_cron(self):
        self.install()
        env = self.stand_ins()
        write(os.path.join(self.inst, "mirror", "admin.ver"), MIRROR_INDEX)
        inst = self.inst + "/"
        note = "-t|velto-update|-p|user.notice|--|"
        warn = "-t|velto-update|-p|user.warning|--|"
        fail = "-t|velto-update|-p|user.err|--|"
        refused = "error: cannot connect to host 'm1:80': Connection refused\n"
        retval = ("update: veltoupd failed with 109 (\"" + inst + "veltoupd -show_retvals\" tells "
                  "what it means)\n")
        stale = "stale: virus database 5.31 of %s is 20 days old (more than 7); " % OLD
        # (veltoumc's status, its standard error, the offer it read,
        # veltoupd's status, its standard error, velto.ver's (version, build)
        # after it, the script's options) -> (status, standard output,
        # standard error, the line logged, the status file's result,
        # installed version, offered version and database date).
        cases = [
            ((0, "", OFFER_541, 2, "", ("5.41", 541), ["-m", "7"]),
             (0, "", "", note + "updated 5.31 -> 5.41|", "updated", "5.41", "5.41", FRESH)),
            ((0, "", OFFER_531, 1, "", None, ["-m", "0"]),
             (1, "", "", note + "nothing new: installed 5.31, mirror offers 5.31|", "current",
              "5.31", "5.31", OLD)),
            ((0, "", OFFER_531, 3, "", None, ["-m", "0"]),
             (0, "", "", note + "updated, virus database 5.31; the environment was upgraded: "
              "restart the resident modules|", "updated", "5.31", "5.31", OLD)),
            # veltoupd installed nothing of what the mirror holds.
            ((0, "", OFFER_541, 4, "", None, ["-m", "0"]),
             (4, "", "veltoumc progress\nveltoupd progress\nupdate: behind: mirror offers 5.41, "
              "installed 5.31: veltoupd did not install it\n",
              warn + "behind: mirror offers 5.41, installed 5.31: veltoupd did not install it|",
              "behind", "5.31", "5.41", OLD)),
            # The index was read, the packages could not be fetched.
            ((1, refused, OFFER_541, 1, "", None, ["-m", "0"]),
             (120, "", "veltoumc progress\n" + refused + "update: behind: mirror offers 5.41, "
              "installed 5.31: veltoumc: cannot connect to host 'm1:80': Connection refused\n",
              fail + "behind: mirror offers 5.41, installed 5.31: veltoumc: cannot connect to "
              "host 'm1:80': Connection refused|", "behind", "5.31", "5.41", OLD)),
            # Not even the index: the reason is the error, not the warnings
            # of the tries before it.
            ((1, "warning: cannot fetch the index: x; trying again in 1 s\n" + refused, None, 1,
              "", None, ["-m", "0"]),
             (120, "", "veltoumc progress\nwarning: cannot fetch the index: x; trying again in 1 "
              "s\n" + refused + "update: nothing new: installed 5.31; no offer read from the "
              "mirror: veltoumc: cannot connect to host 'm1:80': Connection refused\n",
              fail + "nothing new: installed 5.31; no offer read from the mirror: veltoumc: "
              "cannot connect to host 'm1:80': Connection refused|", "failed", "5.31", "", OLD)),
            # The base module came, the update did not.
            ((1, "error: cannot download 'incremental_update': server error\n", OFFER_541, 2, "",
              ("5.40", 540), ["-m", "0"]),
             (120, "", "veltoumc progress\nerror: cannot download 'incremental_update': server "
              "error\nupdate: behind: mirror offers 5.41, installed 5.40 (was 5.31): veltoumc: "
              "cannot download 'incremental_update': server error\n",
              fail + "behind: mirror offers 5.41, installed 5.40 (was 5.31): veltoumc: cannot "
              "download 'incremental_update': server error|", "behind", "5.40", "5.41", OLDER)),
            ((0, "", OFFER_541, 109, "mirror: the reason\r\n", None, ["-m", "0"]),
             (109, "", "veltoumc progress\nveltoupd progress\nmirror: the reason\n" + retval +
              "update: failed: veltoupd returned 109 (mirror: the reason), installed 5.31\n",
              fail + "failed: veltoupd returned 109 (mirror: the reason), installed 5.31|",
              "failed", "5.31", "5.41", OLD)),
            # A database older than the limit fails the night, whatever else
            # went well; a veltoupd that failed keeps its status.
            ((0, "", OFFER_531, 1, "", None, ["-m", "7"]),
             (122, "", "veltoumc progress\nupdate: " + stale + "nothing new: installed 5.31, "
              "mirror offers 5.31\n", fail + stale + "nothing new: installed 5.31, mirror offers "
              "5.31|", "stale", "5.31", "5.31", OLD)),
            ((1, refused, None, 1, "", None, []),
             (122, "", "veltoumc progress\n" + refused + "update: " + stale + "nothing new: "
              "installed 5.31; no offer read from the mirror: veltoumc: cannot connect to host "
              "'m1:80': Connection refused\n", fail + stale + "nothing new: installed 5.31; no "
              "offer read from the mirror: veltoumc: cannot connect to host 'm1:80': Connection "
              "refused|", "stale", "5.31", "", OLD)),
            ((0, "", OFFER_541, 109, "", None, ["-m", "7"]),
             (109, "", "veltoumc progress\nveltoupd progress\n" + retval + "update: " + stale +
              "failed: veltoupd returned 109, installed 5.31\n", fail + stale + "failed: "
              "veltoupd returned 109, installed 5.31|", "failed", "5.31", "5.41", OLD)),
            # With -v the programs speak as they go; a failure ends with the
            # line logged.
            ((0, "", OFFER_541, 2, "", ("5.41", 541), ["-v"]),
             (0, "veltoumc progress\nveltoupd progress\n", "", note + "updated 5.31 -> 5.41|",
              "updated", "5.41", "5.41", FRESH)),
            ((1, refused, OFFER_541, 1, "", None, ["-v", "-m", "0"]),
             (120, "veltoumc progress\nveltoupd progress\n", refused + "update: behind: mirror "
              "offers 5.41, installed 5.31: veltoumc: cannot connect to host 'm1:80': Connection "
              "refused\n", fail + "behind: mirror offers 5.41, installed 5.31: veltoumc: cannot "
              "connect to host 'm1:80': Connection refused|", "behind", "5.31", "5.41", OLD)),
        ]
        keyed = os.path.exists(os.path.join(PACKAGE, "velto.pub"))
        for (umc, umc_err, offer, upd, upd_err, ver, args), want in cases:
            with self.subTest(veltoumc=umc, veltoupd=upd, args=args, offer=offer):
                if os.path.exists(os.path.join(self.inst, "velto.status")):
                    os.remove(os.path.join(self.inst, "velto.status"))
                rc, out, err, logged, status = self.night(env, umc, umc_err, offer, upd,
                                                          upd_err, ver, args)
                self.assertEqual((rc, out, err, logged), want[:4])
                self.assertEqual((status["result"], status["installed_version"],
                                  status["offered_version"], status["database_date"]), want[4:])
                self.assertEqual(status["summary"], logged.split("|--|", 1)[1][:-1])
                self.assertEqual(status["status"], str(rc))
                self.assertRegex(read(os.path.join(self.inst, "veltoumc.args")).decode(),
                                 "^-a\n%svelto.auth\n-s\nupdate.velto.example\n--retry\n3\n"
                                 "--resume\n--offer\n[^\n]+/offer\n%s%s%s%smirror\n"
                                 "VELTO_FOR_LINUX_ENGLISH\n$" % (
                                     re.escape(inst), "" if "0" in args else "--max-age\n7\n",
                                     "--pubkey\n%svelto.pub\n" % re.escape(inst) if keyed else "",
                                     "" if "-v" in args else "-t\n", re.escape(inst)))
                self.assertEqual(read(os.path.join(self.inst, "veltoupd.args")).decode(),
                                 f"{inst}mirror\n-update\n")

        # Without velto.pub no signature is asked for; a wrong option is
        # refused before anything runs.
        if keyed:
            os.remove(os.path.join(self.inst, "velto.pub"))
        rc, out, err, _, _ = self.night(env, 0, "", OFFER_531, 1, "", None, ["-m", "0"])
        self.assertEqual((rc, out, err), (1, "", ""))
        self.assertNotIn("--pubkey", read(os.path.join(self.inst, "veltoumc.args")).decode())
        os.remove(os.path.join(self.inst, "veltoumc.args"))
        for wrong in (["-x"], ["now"], ["-m", "x"], ["-d", "-1"], ["-t"]):
            rc, out, err = run([os.path.join(self.inst, "update")] + wrong, cwd=self.tmp, env=env)
            self.assertEqual(rc, 121, wrong)
            self.assertTrue(err.endswith(b"usage: update [-v] [-d SECONDS] [-m DAYS] [-t DIR]\n"),
                            err)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "veltoumc.args")))
        self.assertFalse(os.path.exists(self.logged))

    def test_status_files_for_monitoring(self):
        self.install()
        env = self.stand_ins()
        write(os.path.join(self.inst, "mirror", "admin.ver"), MIRROR_INDEX)
        textfiles = self.path("textfile collector")
        os.makedirs(textfiles)
        rc, _, _, _, status = self.night(env, 0, "", OFFER_541, 2, "", ("5.41", 541),
                                         ["-t", textfiles])
        self.assertEqual(rc, 0)
        stamp = int(status["last_run_seconds"])
        self.assertLess(abs(stamp - time.time()), 60)
        self.assertEqual(status["last_run"], time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                           time.gmtime(stamp)))
        self.assertEqual({k: v for k, v in status.items() if not k.startswith("last_run")}, {
            "result": "updated", "status": "0", "installed_version": "5.41",
            "installed_build": "541", "previous_version": "5.31", "offered_version": "5.41",
            "offered_build": "541", "database_date": FRESH, "database_age_days": "2",
            "max_age_days": "7", "summary": "updated 5.31 -> 5.41"})
        day = (datetime.date.fromisoformat(FRESH) - datetime.date(1970, 1, 1)).days
        prom = read(os.path.join(self.inst, "velto.prom")).decode()
        self.assertEqual(read(os.path.join(textfiles, "velto.prom")).decode(), prom)
        self.assertEqual(os.listdir(textfiles), ["velto.prom"])
        samples = [line for line in prom.splitlines() if not line.startswith("#")]
        self.assertEqual(samples, [
            "velto_update_last_run_seconds %d" % stamp,
            "velto_update_status 0",
            "velto_update_behind 0",
            "velto_update_installed_build 541",
            "velto_update_offered_build 541",
            "velto_update_database_date_seconds %d" % (day * 86400),
            "velto_update_database_age_days 2",
            'velto_update_info{result="updated",installed_version="5.41",'
            'offered_version="5.41",database_date="%s"} 1' % FRESH])
        # Every sample has its HELP and TYPE lines, as node_exporter wants.
        for sample in samples:
            name = re.match(r"(\w+)", sample).group(1)
            self.assertIn("\n# TYPE %s gauge\n%s" % (name, name), "\n" + prom)
            self.assertIn("# HELP %s " % name, prom)
        # A build the mirror's index no longer names keeps the date the
        # status file kept for it; what is not known is left out.
        write(os.path.join(self.inst, "mirror", "admin.ver"), "")
        rc, _, _, _, status = self.night(env, 1, "", None, 2, "", ("5.41", 541), ["-m", "0"])
        self.assertEqual((rc, status["database_date"], status["offered_build"]), (120, FRESH, ""))
        self.assertNotIn("velto_update_offered_build", read(os.path.join(self.inst,
                                                                         "velto.prom")).decode())
        rc, _, _, _, status = self.night(env, 0, "", None, 2, "", ("5.50", 550), ["-m", "7"])
        self.assertEqual((rc, status["database_date"], status["database_age_days"]), (0, "", ""))

    def test_a_spread_start_waits_a_random_time(self):
        self.install()
        env = self.stand_ins()
        waits = []
        for _ in range(3):
            started = time.monotonic()
            rc, _, err, _, _ = self.night(env, 0, "", OFFER_531, 1, "", None, ["-d", "2", "-m", "0"])
            waits.append(time.monotonic() - started)
            self.assertEqual((rc, err), (1, ""))
        self.assertTrue(all(w < 10 for w in waits), waits)
        # 0 to 2 seconds, not always the same: three runs of the same length
        # would come from a start that is not spread.
        self.assertGreater(max(waits) - min(waits), 0.5, waits)

    def test_update_script_shows_progress_on_a_terminal(self):
        self.install()
        env = self.stand_ins()
        write(os.path.join(self.inst, "status", "veltoupd"), "2")
        primary, secondary = pty.openpty()
        with subprocess.Popen([os.path.join(self.inst, "update"), "-m", "0"], cwd=self.tmp, env=env,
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
        rc, _, err = run([os.path.join(self.inst, "update"), "-m", "0"], cwd=self.tmp, env=env)
        self.assertEqual(rc, 0, err)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("pwned")], [])
        self.assertIn("-s\n$(touch pwned)`touch pwned2`;touch pwned3\n",
                      read(os.path.join(self.inst, "veltoumc.args")).decode())
