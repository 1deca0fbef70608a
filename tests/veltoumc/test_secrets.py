"""What other local users can see of a run's secrets: the password of -p or
--password and the credentials of a --proxy URL are overwritten on the
command line as soon as the run has read them, so /proc/PID/cmdline never
shows them while a slow download goes on; and the process is not dumpable,
so its memory stays closed to the user's other processes (Linux)."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from test_mirror import PASSWORD, USER, VendorTest
from vtest import prog

SECRET = "pw-0123456789"  # of a run whose server asks for none
PROXY_SECRET = "proxy-pw-98765"
HAVE_PROC = sys.platform.startswith("linux") and os.path.isdir("/proc/self")
SAMPLES = 300


def cmdline(pid):
    """The command line /proc shows other users, or None once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None


class Listener:
    """A TCP port on loopback that accepts and never answers: a server or
    proxy that keeps the run waiting."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.host = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def accept(self, timeout=30):
        self.sock.settimeout(timeout)
        return self.sock.accept()[0]

    def close(self):
        self.sock.close()


@unittest.skipUnless(HAVE_PROC, "no /proc/PID/cmdline on this system")
class CommandLine(VendorTest):

    def sample_while_waiting(self, args, waiting):
        """Start veltoumc with args, wait until waiting() says it is in its
        slow transfer, then read its command line SAMPLES times."""
        p = subprocess.Popen([prog("veltoumc")] + args, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 30
        while not waiting():
            self.assertIsNone(p.poll(), "the run ended before its download")
            self.assertLess(time.monotonic(), deadline, "the download never began")
            time.sleep(0.02)
        samples = [cmdline(p.pid) for _ in range(SAMPLES)]
        self.assertIsNone(p.poll(), "the run ended while it was sampled")
        # Ended here: the next run must not wait for this one's mirror lock.
        p.kill()
        p.wait()
        return samples

    def test_no_sample_shows_the_password(self):
        # The vendor holds back the base module: the run waits in its
        # download, with the password in use.
        self.serve("--stall", "/upd_info/mod_base.nup")
        for form in (["-p", PASSWORD], ["-p" + PASSWORD], ["-tp" + PASSWORD],
                     ["--password", PASSWORD]):
            with self.subTest(form[0]):
                log_len = len(self.vendor.requests())

                def downloading():
                    return "GET /upd_info//mod_base.nup %s" % USER in \
                        self.vendor.requests()[log_len:]

                samples = self.sample_while_waiting(
                    ["-s", self.vendor.host, "-u", USER] + form + [self.mirror], downloading)
                self.assertEqual(len(samples), SAMPLES)
                for s in samples:
                    self.assertNotIn(PASSWORD.encode(), s)
                # What is left still shows the run and where its password was.
                self.assertIn(b"*" * len(PASSWORD), samples[-1])
                self.assertIn(self.mirror.encode(), samples[-1])

    def test_no_sample_shows_the_proxy_credentials(self):
        proxy = Listener()
        self.addCleanup(proxy.close)
        url = "http://puser:%s@%s" % (PROXY_SECRET, proxy.host)
        accepted = []

        def connected():
            if not accepted:
                accepted.append(proxy.accept())
                self.addCleanup(accepted[0].close)
            return True

        samples = self.sample_while_waiting(
            ["-s", "update.example", "--proxy", url, self.mirror], connected)
        for s in samples:
            self.assertNotIn(PROXY_SECRET.encode(), s)
            self.assertNotIn(b"puser", s)
        self.assertIn(("http://%s@%s" % ("*" * len("puser:" + PROXY_SECRET), proxy.host))
                      .encode(), samples[-1])

    def test_the_password_still_works(self):
        self.serve()
        rc, out, err = self.umc("-u", USER, "-p" + PASSWORD, self.mirror)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.vendor.requests()[1:], ["GET /upd_info//mod_base.nup bob",
                                                       "GET /upd_info/mod_inc.nup bob"])


@unittest.skipUnless(HAVE_PROC, "no /proc on this system to tell a dumpable process")
class NotDumpable(unittest.TestCase):
    """A process that is not dumpable has its /proc/PID files owned by root,
    and other processes of its user can neither trace it nor read its
    memory there. The run is made by a user other than root to tell: as
    root, by nobody from a copy of the program in a fresh directory."""

    def test_the_run_is_not_dumpable(self):
        listener = Listener()
        self.addCleanup(listener.close)
        # Below /tmp, not TMPDIR: the other user must reach it whatever
        # directory the tests run in. It also serves as TMPDIR and mirror.
        copy_dir = tempfile.mkdtemp(prefix="velto-nodump-", dir="/tmp")
        self.addCleanup(shutil.rmtree, copy_dir)
        program = os.path.join(copy_dir, "veltoumc")
        shutil.copy(prog("veltoumc"), program)
        os.chmod(program, 0o755)
        user = None
        if os.geteuid() == 0:
            user = 65534
            os.chown(copy_dir, user, user)
        p = subprocess.Popen([program, "-s", listener.host, "-u", "u", "-p", SECRET, copy_dir],
                             user=user, cwd=copy_dir, env=dict(os.environ, TMPDIR=copy_dir),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        listener.sock.settimeout(0.1)
        deadline = time.monotonic() + 30
        conn = None
        while conn is None:
            try:
                conn = listener.sock.accept()[0]
            except socket.timeout:
                if p.poll() is not None:
                    err = p.stderr.read().decode(errors="replace")
                    if "error while loading shared libraries" in err:
                        self.skipTest("the copy cannot run as another user here: " + err)
                    self.fail("the run ended before it connected: " + err)
                self.assertLess(time.monotonic(), deadline, "the run never connected")
        self.addCleanup(conn.close)
        self.assertIsNone(p.poll())
        with open("/proc/%d/status" % p.pid) as f:
            uid = int(next(l for l in f if l.startswith("Uid:")).split()[1])
        self.assertNotEqual(uid, 0)
        self.assertEqual(os.stat("/proc/%d/environ" % p.pid).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
