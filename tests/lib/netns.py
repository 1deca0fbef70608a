"""A private network and mount namespace for the test process and every
program it starts meanwhile: a loopback of its own, and an /etc/hosts of the
test's making, so that a name resolves to the addresses the test chooses.

    with private_network(self, "::1 two.test\\n127.0.0.1 two.test\\n"):
        ... servers and programs started here live in it ...

The test is skipped, with the reason, where namespaces cannot be had (not
root, a sandbox that forbids them, no `ip` or `mount`). On leaving, the
process is back in the namespaces it came from; stop the servers started
inside before. The namespaces need a single-threaded process, as the
process tests are.

BlackHole(address, port) is a listener there (IPv6 only for an IPv6
address) whose queue is full: a connection attempt to it goes unanswered,
as one over a dead route does.
"""
import contextlib
import ctypes
import os
import shutil
import socket
import subprocess
import tempfile
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
BLACK_HOLE_FILLERS = 4


def _call(what, result):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _quiet(args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@contextlib.contextmanager
def private_network(test, hosts):
    """Enter new network and mount namespaces with loopback up and hosts as
    /etc/hosts; test (a TestCase) is skipped, saying why, when they cannot
    be made."""
    if os.geteuid() != 0:
        test.skipTest("network namespaces need root")
    for tool in ("ip", "mount"):
        if not shutil.which(tool):
            test.skipTest("no '%s' to set up a network namespace" % tool)
    libc = ctypes.CDLL(None, use_errno=True)
    net = os.open("/proc/self/ns/net", os.O_RDONLY)
    mnt = os.open("/proc/self/ns/mnt", os.O_RDONLY)
    try:
        try:
            _call("unshare", libc.unshare(CLONE_NEWNET | CLONE_NEWNS))
        except OSError as e:
            test.skipTest("no private network namespace here (%s)" % e)
        try:
            why = _set_up(hosts)
            if why:
                test.skipTest(why)
            yield
        finally:
            _call("setns (mount)", libc.setns(mnt, CLONE_NEWNS))
            _call("setns (network)", libc.setns(net, CLONE_NEWNET))
    finally:
        os.close(net)
        os.close(mnt)


def _set_up(hosts):
    """Loopback up, mounts private (nothing reaches the machine's own), hosts
    bound over /etc/hosts. Returns why it could not be done, or None."""
    # Private first: a bind on a shared mount would show outside as well.
    p = _quiet(["mount", "--make-rprivate", "/"])
    if p.returncode != 0:
        return "cannot make the mounts private (%s)" % p.stderr.decode(errors="replace").strip()
    p = _quiet(["ip", "link", "set", "lo", "up"])
    if p.returncode != 0:
        return "cannot bring up the loopback (%s)" % p.stderr.decode(errors="replace").strip()
    fd, path = tempfile.mkstemp(prefix="velto-hosts-")
    with os.fdopen(fd, "w") as f:
        f.write(hosts)
    os.chmod(path, 0o644)
    p = _quiet(["mount", "--bind", path, "/etc/hosts"])
    os.unlink(path)  # the mount holds the file
    if p.returncode != 0:
        return "cannot bind a hosts file (%s)" % p.stderr.decode(errors="replace").strip()
    return None


class BlackHole:
    """A listener on address:port whose queue is full; close() ends it."""

    def __init__(self, address, port=0):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind((address, port))
        self.listener.listen(0)
        self.address = address
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(BLACK_HOLE_FILLERS):
            c = socket.socket(family, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect((address, self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        time.sleep(0.2)

    def swallows(self, wait=0.5):
        """Whether a connection attempt goes unanswered for wait seconds."""
        family = self.listener.family
        with socket.socket(family, socket.SOCK_STREAM) as c:
            c.settimeout(wait)
            try:
                c.connect((self.address, self.port))
            except socket.timeout:
                return True
            except OSError:
                return False
        return False

    def close(self):
        for c in self.fillers:
            c.close()
        self.listener.close()
