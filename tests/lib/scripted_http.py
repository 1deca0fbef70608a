"""A scripted HTTP server for the download tests, run as a child process.

A script is a list with one entry per connection, taken in order; each entry
is a list of steps:

    ["recv"]            read the request (header, then Content-Length bytes
                        of body when it has one) and record its exact bytes
    ["send", text]      send text (a str; each character one byte, latin-1)
    ["sleep", seconds]  wait (a stall: the connection stays open)
    ["reset"]           close with a reset instead of a normal close
    ["notify"]          over TLS: send the close_notify before closing (without
                        it the connection ends as Python's ssl servers end
                        it, the TCP stream closed with no close_notify)

The connection is closed after its last step. The server takes exactly as
many connections as the script has entries, waits at most ACCEPT_WAIT
seconds for each, and exits.

    with ScriptedServer([[["recv"], ["send", "HTTP/1.0 404 x\\r\\n\\r\\n"]]]) as srv:
        ... connect to srv.host ("127.0.0.1:PORT") ...
    srv.requests()  # the recorded request bytes, one per "recv"

A server.Server: its first connection is the starter's request asking
whether it is up, answered before the script begins and not recorded.

ScriptedServer(script, bind="::1") listens on the IPv6 loopback instead
(srv.host is then "[::1]:PORT"); ipv6_loopback() tells whether there is one.
ScriptedServer(script, tls=(certificate, key)) speaks TLS on the script's
connections (Python's ssl module; the starter's request is answered in
plain).
"""
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import time

from server import Server

ACCEPT_WAIT = 30.0
RECV_WAIT = 10.0
MAX_REQUEST = 1 << 20


def _read_request(conn):
    conn.settimeout(RECV_WAIT)
    data = b""
    while b"\r\n\r\n" not in data and len(data) < MAX_REQUEST:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    while len(body) < length and len(data) < MAX_REQUEST:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
        data += chunk
    return data


def ipv6_loopback():
    """True when ::1 can be listened on."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _answer_probe(lsock):
    """Answer the first connection, the starter's request asking whether the
    server is up; it is no connection of the script and is not recorded.
    Returns False when none came."""
    try:
        conn, _ = lsock.accept()
    except socket.timeout:
        return False
    with conn:
        try:
            _read_request(conn)
            conn.sendall(b"HTTP/1.0 204 Ready\r\n\r\n")
        except OSError:
            pass
    return True


def _tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def _serve(script_path, record_dir, bind="127.0.0.1", cert=None, key=None):
    with open(script_path) as f:
        script = json.load(f)
    tls = _tls_context(cert, key) if cert else None
    lsock = socket.socket(socket.AF_INET6 if ":" in bind else socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((bind, 0))
    lsock.listen(8)
    lsock.settimeout(ACCEPT_WAIT)
    print(f"PORT {lsock.getsockname()[1]}", flush=True)
    if not _answer_probe(lsock):
        lsock.close()
        return
    recorded = 0
    for steps in script:
        try:
            conn, _ = lsock.accept()
        except socket.timeout:
            break
        reset = False
        try:
            if tls:
                conn.settimeout(RECV_WAIT)
                conn = tls.wrap_socket(conn, server_side=True)
            for step in steps:
                kind = step[0]
                if kind == "recv":
                    req = _read_request(conn)
                    with open(os.path.join(record_dir, f"req-{recorded:03d}.bin"), "wb") as f:
                        f.write(req)
                    recorded += 1
                elif kind == "send":
                    conn.sendall(step[1].encode("latin-1"))
                elif kind == "sleep":
                    time.sleep(step[1])
                elif kind == "reset":
                    reset = True
                elif kind == "notify":
                    conn = conn.unwrap()
        except OSError:
            pass
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    lsock.close()


class ScriptedServer(Server):
    name = "scripted-http"
    announces_port = True

    def __init__(self, script, bind="127.0.0.1", tls=None):
        super().__init__(address=bind)
        self.script = script
        self.tls = tls
        self._kept_requests = []

    def prepare(self):
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(self.script, f)
        os.mkdir(os.path.join(self.dir, "rec"))

    def command(self):
        return [sys.executable, os.path.abspath(__file__), os.path.join(self.dir, "script.json"),
                os.path.join(self.dir, "rec"), self.address] + list(self.tls or ())

    def keep(self):
        super().keep()
        self._kept_requests = self.requests()

    def requests(self):
        """The recorded request bytes, one per "recv" so far."""
        if not self.dir:
            return self._kept_requests
        rec = os.path.join(self.dir, "rec")
        out = []
        for name in sorted(os.listdir(rec)):
            with open(os.path.join(rec, name), "rb") as f:
                out.append(f.read())
        return out

    def wait(self, timeout=30):
        """Wait for the server to finish its script (all connections)."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2], *sys.argv[3:6])
