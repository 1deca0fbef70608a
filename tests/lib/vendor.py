"""tools/vendor_server.py, the simulated vendor update server, as a child
process on a port of 127.0.0.1 that it picks itself.

    with VendorServer(root, user="bob", password="pw", requests_log=path) as vendor:
        ... vendor.host ...        # "127.0.0.1:PORT"
        vendor.requests()          # ["GET /upd_info/admin.ver -", ...]

`switches` are further options of the server (fault switches,
--max-requests). A server.Server: started once it answers (the readiness
request is a HEAD, which the server answers without logging it; it counts
towards --max-requests), its standard error attached to a failing test.
"""
import os
import sys

from server import Server
from vtest import SOURCE

SCRIPT = os.path.join(SOURCE, "tools", "vendor_server.py")


class VendorServer(Server):
    name = "vendor"
    announces_port = True

    def __init__(self, root, user=None, password=None, requests_log=None, switches=()):
        super().__init__()
        self.root = root
        self.user = user
        self.password = password
        self.requests_log = requests_log
        self.switches = list(switches)

    def command(self):
        args = [sys.executable, SCRIPT, "--root", self.root, "--port", "0"]
        if self.user is not None:
            args += ["--user", self.user, "--password", self.password or ""]
        if self.requests_log:
            args += ["--log", self.requests_log]
        return args + self.switches

    def requests(self):
        """The requests logged so far, one "METHOD PATH USER" line each."""
        if not self.requests_log or not os.path.exists(self.requests_log):
            return []
        with open(self.requests_log) as f:
            return f.read().splitlines()
