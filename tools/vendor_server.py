#!/usr/bin/env python3
"""A stand-in for the vendor's update server, for tests and demonstrations.

Serves a directory laid out like the vendor's server over HTTP/1.0 on
127.0.0.1 only:

  /upd_info/admin.ver      the update index, always without authentication
  /upd_info/admin.ver.minisig
                           its minisign signature, likewise: the file of the
                           tree, or with --sign-index one made for the index
                           as it is served
  /<path>                  any other file below --root (the packages and their
                           NAME.nup.minisig signatures); with
                           --user and --password given, only with HTTP Basic
                           authentication of that pair (401 otherwise)
  POST /cgi-bin/download.cgi
                           the authenticated download form: the fields file,
                           dir, username and password of the posted body.
                           When user and password match (or none is set), the
                           answer is "application/x-unknown" with the package
                           named by the file field; otherwise a "text/html"
                           page (the client's "authorization failed").

Files are served with an ETag (from their modification time and size, as
nginx makes it) and a Last-Modified date, and a GET with "Range: bytes=N-"
gets the rest of the file from byte N in a 206 reply, unless its "If-Range"
names another ETag or date (then the whole file, 200); a range beyond the
end gets 416.

Usage:
  vendor_server.py --root DIR [--port N] [--user U --password P]
                   [--sign-index SECRETKEY]
                   [--status PATH=CODE]... [--status-once PATH=CODE]...
                   [--truncate PATH]... [--corrupt PATH]... [--stall PATH]...
                   [--publish PATH=DIR]... [--die-after PATH=BYTES]
                   [--no-range PATH]... [--ignore-if-range PATH]...
                   [--start-at TIME] [--log FILE] [--sent-log FILE]
                   [--max-requests N]

  --port 0 (the default) takes a free port; the port in use is always the
  first line on standard output, so a caller can read it and connect.
  --start-at TIME waits until the clock (seconds since 1970) reaches TIME
  before it listens: a mirror that comes back at a given moment.

Fault switches, each for one request path such as /upd_info/mod_base.nup (for
the form: "/" followed by the posted file field), repeatable:
  --status PATH=CODE   answer PATH with that status and an empty body
  --status-once PATH=CODE
                       the same for the first request of PATH only
  --truncate PATH      announce the whole length, send half the body, close
  --corrupt PATH       send the body with its last byte changed (same length)
  --stall PATH         accept the request and send nothing for 60 seconds
  --publish PATH=DIR   once PATH has been answered, serve DIR in place of
                       --root from the next request on: the vendor publishing
                       a new release between a package and its signature
  --die-after PATH=BYTES
                       send the reply's header and BYTES bytes of its body,
                       then end the whole server at once: a mirror killed
                       in the middle of a package
  --no-range PATH      answer a Range request with the whole file (200)
  --ignore-if-range PATH
                       send the range asked for whatever If-Range says

--sign-index SECRETKEY signs the index the way a vendor does: whenever
upd_info/admin.ver holds other bytes than the last ones signed, the minisign
program (on PATH) signs them with the secret key file SECRETKEY (made without
a password, minisign -G -W), its trusted comment "timestamp:SECONDS" (the
time of signing) and "file:admin.ver", and that signature is served.

--log FILE appends one line per request: method, path and the user name sent
(or "-"); passwords are never written. --sent-log FILE appends one line per
reply once its body is sent or broke off: the path, the status and the
number of body bytes written ("/upd_info/mod_base.nup 206 1048576"). The
server ends after --max-requests requests (default 10000) or when it is
stopped (SIGTERM, SIGINT).

Example, a vendor tree with its index and two packages:
  vendor/upd_info/admin.ver  vendor/upd_info/mod_base.nup  vendor/upd_info/mod_inc.nup
  python3 tools/vendor_server.py --root vendor --user bob --password secret &
  veltoumc -s 127.0.0.1:PORT -u bob -p secret mirror
"""
import argparse
import base64
import email.utils
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

INDEX_PATH = "/upd_info/admin.ver"
INDEX_SIG_PATH = INDEX_PATH + ".minisig"
FORM_PATH = "/cgi-bin/download.cgi"
STALL_SECONDS = 60


def normalize(path):
    """The request path without its query, repeated slashes collapsed, or
    None when it tries to leave the served tree."""
    path = path.split("?", 1)[0]
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        return None
    return "/" + "/".join(parts)


class IndexSigner:
    """Signs the served index with minisign, once for each content."""

    def __init__(self, root, secret):
        self.index = os.path.join(root, INDEX_PATH.lstrip("/"))
        self.secret = secret
        self.lock = threading.Lock()
        self.signed = None  # (index bytes, signature bytes)

    def signature(self):
        """The signature of the index as it is now, or None without one."""
        with self.lock:
            try:
                with open(self.index, "rb") as f:
                    data = f.read()
            except OSError:
                return None
            if self.signed is None or self.signed[0] != data:
                self.signed = (data, self.sign(data))
            return self.signed[1]

    def sign(self, data):
        with tempfile.TemporaryDirectory(prefix="vendor-index-") as tmp:
            path = os.path.join(tmp, "admin.ver")
            with open(path, "wb") as f:
                f.write(data)
            comment = "timestamp:%d\tfile:admin.ver" % int(time.time())
            subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path, "-t", comment],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(path + ".minisig", "rb") as f:
                return f.read()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "VendorStandIn/1.0"

    def log_message(self, fmt, *args):  # quiet: the log file is the record
        pass

    def record(self, path, user):
        log = self.server.opts.log
        if log:
            with self.server.log_lock, open(log, "a") as f:
                f.write(f"{self.command} {path} {user or '-'}\n")

    def basic_user(self):
        """(user, password) of the Authorization header, or (None, None)."""
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return None, None
        try:
            text = base64.b64decode(auth[6:], validate=True).decode("latin-1")
        except ValueError:
            return None, None
        user, _, password = text.partition(":")
        return user, password

    def credentials_ok(self, user, password):
        o = self.server.opts
        if o.user is None:
            return True
        return user == o.user and password == (o.password or "")

    def send_head(self, code, ctype, length):
        """The status line and the header of a reply of length bytes."""
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_plain(self, code, body=b"", ctype="text/html"):
        self.send_head(code, ctype, len(body))
        self.wfile.write(body)

    def read_file(self, path):
        """The bytes served for request path path and the time they last
        changed, or None when it names no file."""
        signer = self.server.signer
        if path == INDEX_SIG_PATH and signer:
            data = signer.signature()
            return None if data is None else (data, os.stat(signer.index).st_mtime)
        local = os.path.join(self.server.opts.root, path.lstrip("/"))
        if not os.path.isfile(local):
            return None
        with open(local, "rb") as f:
            return f.read(), os.fstat(f.fileno()).st_mtime

    def sent(self, path, code, count):
        log = self.server.opts.sent_log
        if log:
            with self.server.log_lock, open(log, "a") as f:
                f.write(f"{path} {code} {count}\n")

    def write_body(self, path, code, data):
        """Write data as the body, logging the bytes that went out; with
        --die-after for path, end the server after that many."""
        o = self.server.opts
        die = o.die_after.get(path)
        if die is not None:
            data = data[:die]
        count = 0
        try:
            for at in range(0, len(data), 65536):
                self.wfile.write(data[at:at + 65536])
                count += len(data[at:at + 65536])
            self.wfile.flush()
        finally:
            self.sent(path, code, count)
        if die is not None:
            os._exit(0)

    def wanted_range(self, path, etag, modified, length):
        """The first byte of the range a GET asks for and may have, None for
        the whole file, or -1 when it lies beyond the end."""
        o = self.server.opts
        asked = self.headers.get("Range", "")
        if self.command != "GET" or not asked.startswith("bytes=") or path in o.no_range:
            return None
        first, dash, last = asked[6:].partition("-")
        if not first.isdigit() or not dash or last:
            return None
        if_range = self.headers.get("If-Range")
        if if_range not in (None, etag, modified) and path not in o.ignore_if_range:
            return None
        return int(first) if int(first) < length else -1

    def send_file(self, path, ctype):
        """Send the file of request path path, applying the fault switches."""
        o = self.server.opts
        if path in o.status:
            self.send_plain(o.status[path])
            return
        if path in o.status_once:
            self.send_plain(o.status_once.pop(path))
            return
        if path in o.stall:
            time.sleep(STALL_SECONDS)
            return
        found = self.read_file(path)
        if found is None:
            self.send_plain(404, b"<html>not found</html>")
            return
        data, mtime = found
        length = len(data)
        etag = '"%x-%x"' % (int(mtime), length)
        modified = email.utils.formatdate(mtime, usegmt=True)
        if path in o.corrupt and data:
            data = data[:-1] + bytes([data[-1] ^ 0xFF])
        if path in o.truncate:
            data = data[: len(data) // 2]
        first = self.wanted_range(path, etag, modified, length)
        if first == -1:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % length)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        code = 200 if first is None else 206
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, length - 1, length))
            data = data[first:]
            length -= first
        self.send_header("Content-Length", str(length))  # the whole length, even when truncated
        self.end_headers()
        self.write_body(path, code, data)
        if path in o.publish:
            o.root = o.publish[path]

    def do_GET(self):
        path = normalize(self.path)
        user, password = self.basic_user()
        self.record(self.path, user)
        if path is None:
            self.send_plain(403)
            return
        if path not in (INDEX_PATH, INDEX_SIG_PATH) and not self.credentials_ok(user, password):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="updates"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_file(path, "application/octet-stream")

    def do_POST(self):
        if normalize(self.path) != FORM_PATH:
            self.record(self.path, None)
            self.send_plain(404)
            return
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode("latin-1")
        form = urllib.parse.parse_qs(body, keep_blank_values=True, encoding="latin-1")
        field = lambda k: form.get(k, [""])[0]
        path = normalize("/" + field("file"))
        self.record(f"{self.path} file={field('file')}", field("username"))
        if path is None:
            self.send_plain(403)
            return
        if not self.credentials_ok(field("username"), field("password")):
            self.send_plain(200, b"<html>Invalid user name or password</html>")
            return
        self.send_file(path, "application/x-unknown")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_args(argv):
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="directory served")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    p.add_argument("--user", help="user name the packages require")
    p.add_argument("--password", help="password the packages require")
    p.add_argument("--sign-index", metavar="SECRETKEY",
                   help="sign the served index with this minisign secret-key file")
    p.add_argument("--status", action="append", default=[], metavar="PATH=CODE")
    p.add_argument("--status-once", action="append", default=[], metavar="PATH=CODE")
    p.add_argument("--die-after", action="append", default=[], metavar="PATH=BYTES")
    p.add_argument("--no-range", action="append", default=[], metavar="PATH")
    p.add_argument("--ignore-if-range", action="append", default=[], metavar="PATH")
    p.add_argument("--start-at", type=float, help="seconds since 1970 at which to listen")
    p.add_argument("--sent-log", help="file of one line per reply sent")
    p.add_argument("--truncate", action="append", default=[], metavar="PATH")
    p.add_argument("--corrupt", action="append", default=[], metavar="PATH")
    p.add_argument("--stall", action="append", default=[], metavar="PATH")
    p.add_argument("--publish", action="append", default=[], metavar="PATH=DIR")
    p.add_argument("--log", help="file of one line per request")
    p.add_argument("--max-requests", type=int, default=10000)
    o = p.parse_args(argv)

    def numbers(items, option):
        table = {}
        for item in items:
            path, _, number = item.rpartition("=")
            if not path or not number.isdigit():
                p.error(f"{option} wants PATH=NUMBER, not {item!r}")
            table[normalize(path)] = int(number)
        return table
    o.status = numbers(o.status, "--status")
    o.status_once = numbers(o.status_once, "--status-once")
    o.die_after = numbers(o.die_after, "--die-after")
    publish = {}
    for item in o.publish:
        path, _, directory = item.partition("=")
        if not path or not directory:
            p.error(f"--publish wants PATH=DIR, not {item!r}")
        publish[normalize(path)] = directory
    o.publish = publish
    o.truncate = {normalize(x) for x in o.truncate}
    o.no_range = {normalize(x) for x in o.no_range}
    o.ignore_if_range = {normalize(x) for x in o.ignore_if_range}
    o.corrupt = {normalize(x) for x in o.corrupt}
    o.stall = {normalize(x) for x in o.stall}
    return o


def main(argv):
    opts = parse_args(argv)
    if opts.start_at:
        time.sleep(max(opts.start_at - time.time(), 0))
    server = Server(("127.0.0.1", opts.port), Handler)
    server.opts = opts
    server.signer = IndexSigner(opts.root, opts.sign_index) if opts.sign_index else None
    server.log_lock = threading.Lock()
    print(server.server_address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        for _ in range(opts.max_requests):
            server.handle_request()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
