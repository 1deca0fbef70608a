"""Debian's tinyproxy as a child process on a free port of 127.0.0.1.

    with Tinyproxy(workdir, users={"bob": "secret"}) as proxy:
        url = proxy.url                # http://127.0.0.1:PORT
        ... proxy.log() ...            # its log, for the requests it forwarded

Runs in the foreground with its configuration, log and pid file in
`workdir`; CONNECT is allowed to every port (no ConnectPort line), so the
TLS servers of the tests on their free ports can be reached. With `users`
it asks for Basic proxy authentication.
"""
import os
import shutil
import subprocess

from vtest import free_port, stop_process, wait_listening

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"

_CONF = """\
Port {port}
Listen 127.0.0.1
Timeout 30
LogFile "{dir}/tinyproxy.log"
LogLevel Info
PidFile "{dir}/tinyproxy.pid"
MaxClients 20
Allow 127.0.0.1
DisableViaHeader Yes
{auth}
"""


def available():
    return os.path.exists(TINYPROXY)


class Tinyproxy:
    def __init__(self, workdir, users=None):
        self.dir = os.path.abspath(workdir)
        self.users = users or {}
        self.proc = None
        self.port = None

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    @property
    def url(self):
        return "http://" + self.host

    def start(self, tries=5):
        os.makedirs(self.dir, exist_ok=True)
        auth = "".join("BasicAuth %s %s\n" % (u, p) for u, p in self.users.items())
        for _ in range(tries):
            self.port = free_port()
            conf = os.path.join(self.dir, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write(_CONF.format(port=self.port, dir=self.dir, auth=auth))
            self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self._kill()
        raise RuntimeError("tinyproxy did not start: " + self.log())

    def _wait_ready(self):
        return wait_listening(self.proc, "127.0.0.1", self.port)

    def log(self):
        try:
            with open(os.path.join(self.dir, "tinyproxy.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _kill(self):
        stop_process(self.proc)
        self.proc = None

    def stop(self):
        self._kill()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
