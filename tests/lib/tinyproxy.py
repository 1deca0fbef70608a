"""Debian's tinyproxy as a child process on a free port of 127.0.0.1.

    with Tinyproxy(workdir, users={"bob": "secret"}) as proxy:
        url = proxy.url                # http://127.0.0.1:PORT
        ... proxy.log() ...            # its log, for the requests it forwarded

Runs in the foreground with its configuration, log and pid file in
`workdir`; CONNECT is allowed to every port (no ConnectPort line), so the
TLS servers of the tests on their free ports can be reached. With `users`
it asks for Basic proxy authentication. A server.Server: started once it
answers, its log attached to a failing test; the workdir stays.
"""
import os
import shutil

from server import Server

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


class Tinyproxy(Server):
    name = "tinyproxy"
    # The proxy's own status page: answered by tinyproxy itself, no server
    # behind it asked.
    probe = b"HEAD http://tinyproxy.stats/ HTTP/1.0\r\n\r\n"

    def __init__(self, workdir, users=None):
        super().__init__(workdir=workdir)
        self.users = users or {}

    @property
    def url(self):
        return "http://" + self.host

    def command(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        auth = "".join("BasicAuth %s %s\n" % (u, p) for u, p in self.users.items())
        with open(conf, "w") as f:
            f.write(_CONF.format(port=self.port, dir=self.dir, auth=auth))
        return [TINYPROXY, "-d", "-c", conf]

    def log_files(self):
        return [os.path.join(self.dir, "tinyproxy.log")]
