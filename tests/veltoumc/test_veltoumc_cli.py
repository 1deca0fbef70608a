"""veltoumc's command line as a user meets it: usage text, mode precedence,
the package-name lines and every way a run ends with status 1 before it
reaches a mirror. The server 127.0.0.1:1 refuses connections, so a run that
gets as far as the index fetch ends there."""
import os
import re
import resource
import socket
import subprocess
import unittest

import syscall_faults

from vtest import TempDirTest, prog, run, write

USAGE = (b"VELTO Update Mirror Creator, Version 1.0\n"
         b"\n"
         b"Usage: veltoumc [OPTION]... MIRRORDIR [PLATFORM]...\n"
         b"Check for new updates and create local mirrors in MIRRORDIR if neccesary\n"
         b"Example: veltoumc -s HOST mirror VELTO_FOR_WIN98_SLOVAK\n"
         b"\n"
         b"  -s, --server SERVER   check for updates on server SERVER\n"
         b"  -u, --user USER       use username USER for authentication\n"
         b"  -p, --password PASS   use password PASS for authentication\n"
         b"  -a, --authfile FILE   read username and password from FILE instead\n"
         b"\n"
         b"  -q, --query           only query for available update packages\n"
         b"  -v, --verbose         display detailed info on available packages\n"
         b"  -t, --quiet           operate quietly, don't display anything\n"
         b"  -c, --check           only check what needs to be downloaded\n"
         b"  -f, --readfrom FILE   read packages to be mirrored from FILE\n")

DOWN = "127.0.0.1:1"
REFUSED = b"error: cannot connect to host '127.0.0.1:1': Connection refused\n"
NO_DIR = b"error: update directory not specified\n"


def remote_failed(host=DOWN):
    return b"checking remote update packages at %s... failed           \n" % host.encode()


NAMES = ["P%d" % i for i in range(1024)]

# name, arguments ({tmp} is the test's folder), stdout, stderr, exit status
CASES = [
    ("no arguments", [], b"", NO_DIR, 1),
    ("help", ["-h"], USAGE, b"", 0),
    ("help wins over other modes", ["-s", DOWN, "-qc", "mirror", "--help"], USAGE, b"", 0),
    # A mistyped option ends the run with its message before anything is
    # read or fetched, wherever it stands.
    ("illegal option before help", ["-x", "-h"], b"illegal option: 'x'\n", b"", 1),
    # Help seen before the mistake still shows the usage: nothing is run.
    ("illegal option after help", ["-h", "-x"], b"illegal option: 'x'\n" + USAGE, b"", 0),
    ("illegal option before the mirror", ["-s", DOWN, "-x", "mirror"],
     b"illegal option: 'x'\n", b"", 1),
    ("illegal options before the auth file and the names", ["--bad", "-s", DOWN, "-x", "-a",
     "{tmp}/none", "mirror", "A"],
     b"illegal option: '--bad'\nillegal option: 'x'\n", b"", 1),
    ("illegal letter in a group before a name", ["-s", DOWN, "-xc", "mirror", "A"],
     b"illegal option: 'x'\n", b"", 1),
    ("illegal option after the mirror", ["-s", DOWN, "mirror", "A", "-x", "B"],
     b"illegal option: 'x'\n", b"", 1),
    ("unknown long option in query mode", ["-q", "--bogus"], b"illegal option: '--bogus'\n",
     b"", 1),
    ("option without its argument", ["-c", "mirror", "-s"],
     b"option requires argument: 's'\n", b"", 1),
    ("long option without its argument", ["-c", "mirror", "--retry"],
     b"option requires argument: '--retry'\n", b"", 1),
    ("retries that are no number", ["-s", DOWN, "--retry", "3x", "mirror"], b"",
     b"error: --retry takes a number from 0 to 10, not '3x'\n", 1),
    ("too many retries", ["-s", DOWN, "--retry", "11", "mirror"], b"",
     b"error: --retry takes a number from 0 to 10, not '11'\n", 1),
    ("an age that is no number", ["-s", DOWN, "--max-age", "-1", "mirror"], b"",
     b"error: --max-age takes a number from 0 to 3650, not '-1'\n", 1),
    ("query needs no mirror and prints no progress", ["-q", "-s", DOWN], b"", REFUSED, 1),
    ("check and quiet print only the names", ["-ct", "-s", DOWN, "mirror", "A", "B"],
     b"[A]\n[B]\n", REFUSED, 1),
    ("host with a path", ["-s", "http://%s/dir/" % DOWN, "mirror"], remote_failed(), REFUSED, 1),
    ("auth file missing", ["-s", DOWN, "-a", "{tmp}/none", "mirror"],
     b"error: could not open authentication file '{tmp}/none'\n", b"", 1),
    ("name list missing", ["-s", DOWN, "-f", "{tmp}/none", "mirror"], b"",
     b"error: cannot open file '{tmp}/none' containing platforms\n", 1),
    # A directory is no empty file: the same failure as one that cannot be opened.
    ("auth file is a directory", ["-s", DOWN, "-a", "{tmp}/dir", "mirror"],
     b"error: could not open authentication file '{tmp}/dir'\n", b"", 1),
    ("name list is a directory", ["-s", DOWN, "-f", "{tmp}/dir", "mirror"], b"",
     b"error: cannot open file '{tmp}/dir' containing platforms\n", 1),
    ("name list with an empty line", ["-s", DOWN, "-f", "{tmp}/names", "mirror", "A"],
     b"[A]\n[B]\n[]\n[C]\n" + remote_failed(), REFUSED, 1),
    ("1023 names go on", ["-q", "-s", DOWN] + ["mirror"] + NAMES[:1023],
     b"".join(b"[%s]\n" % n.encode() for n in NAMES[:1023]), REFUSED, 1),
    ("the 1024th name is one too many", ["-q", "-s", DOWN] + ["mirror"] + NAMES, b"",
     b"error: too many targets to update\n", 1),
    ("mirror name too long", ["-s", DOWN, "m" * 1023], b"",
     b"error: update directory name too long\n", 1),
    # A public-key file that gives no key ends the run before the server is asked.
    ("public-key file missing", ["-s", DOWN, "-k", "{tmp}/none.pub", "mirror"], b"",
     b"error: cannot use public-key file '{tmp}/none.pub': public-key file unreadable\n", 1),
    ("public-key file without a key", ["-s", DOWN, "--pubkey", "{tmp}/names", "mirror"], b"",
     b"error: cannot use public-key file '{tmp}/names': public-key file damaged\n", 1),
]


class CommandLine(TempDirTest):
    def test_cases(self):
        write(self.path("names"), b"B\r\n\r\nC\n")
        os.mkdir(self.path("dir"))
        env = dict(os.environ, HOME=self.tmp, VELTOUMC_TIMEOUT="10")
        for name, args, out, err, status in CASES:
            with self.subTest(name):
                args = [a.replace("{tmp}", self.tmp) for a in args]
                rc, so, se = run([prog("veltoumc")] + args, cwd=self.tmp, env=env)
                if out.endswith(USAGE):
                    # The example names the build's update server.
                    so, n = re.subn(rb"\nExample: veltoumc -s [^ \n]+ mirror ",
                                    b"\nExample: veltoumc -s HOST mirror ", so)
                    self.assertEqual(n, 1, so)
                tmp = self.tmp.encode()
                self.assertEqual(so, out.replace(b"{tmp}", tmp))
                self.assertEqual(se, err.replace(b"{tmp}", tmp))
                self.assertEqual(rc, status)


@unittest.skipUnless(syscall_faults.available(), "strace cannot trace here")
class ReadErrors(TempDirTest):
    def test_a_failed_read_is_no_end_of_file(self):
        # An auth file or a names file whose read fails part way ends the run
        # as one that cannot be opened, before the server is asked.
        write(self.path("auth"), b"username=bob\npassword=pw\n")
        write(self.path("names"), b"A\nB\n")
        env = dict(os.environ, HOME=self.tmp)
        for option, name, out, err in (
                ("-a", "auth", b"error: could not open authentication file '{path}'\n", b""),
                ("-f", "names", b"", b"error: cannot open file '{path}' containing platforms\n")):
            path = self.path(name)
            args = [prog("veltoumc"), "-s", DOWN, option, path, "mirror"]
            _, _, _, calls = syscall_faults.trace(args, ["read"], env=env)
            reads = [n + 1 for n, line in enumerate(calls["read"]) if "<%s>" % path in line]
            self.assertEqual(len(reads), 2, calls["read"])  # the lines, then the end
            for nth in reads:
                with self.subTest(option=option, nth=nth):
                    rc, so, se, failed = syscall_faults.inject(args, "read", nth, "EIO", env=env)
                    self.assertIn(path, failed)
                    self.assertEqual((rc, so, se), (1, out.replace(b"{path}", path.encode()),
                                                    err.replace(b"{path}", path.encode())))


class CoreDumps(TempDirTest):
    @unittest.skipUnless(hasattr(resource, "prlimit"), "no prlimit on this system")
    def test_a_run_holding_a_password_allows_no_core_file(self):
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        if hard == 0:
            self.skipTest("core files are off for every process here")

        def allow_core():  # in the child: as large as the hard limit lets
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        # A server that accepts and never answers keeps the run waiting.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            host = "127.0.0.1:%d" % listener.getsockname()[1]
            p = subprocess.Popen([prog("veltoumc"), "-s", host, "-p", "secret", "-u", "u",
                                  self.tmp], preexec_fn=allow_core, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                conn, _ = listener.accept()
                with conn:
                    self.assertEqual(resource.prlimit(p.pid, resource.RLIMIT_CORE), (0, 0))
            finally:
                p.kill()
                p.wait(timeout=10)
