"""Debian's nginx as a child process on a free port of 127.0.0.1.

    with Nginx(docroot, users={"bob": "secret"}) as web:
        url = web.url("/secure/file.nup")   # http://127.0.0.1:PORT/...

serves `docroot`; locations listed in `auth_locations` (default "/secure/")
ask for Basic authentication against an htpasswd file written from `users`.
`tls=(certificate, key)` serves HTTPS (TLS 1.2 and 1.3) instead of HTTP;
`listen=("::1",)` picks the loopback addresses (default 127.0.0.1 only; the
first one is the one url() and host name); `port` a port of its own (as for
an nginx started again where an earlier one served).
nginx runs in the foreground without a master process, with its prefix,
configuration, logs and temporary folders in a temporary directory; it is a
server.Server: started once it answers, its error log attached to a failing
test, stopped by stop() or when the with-block ends.

As a program, for the benchmarks:
    python3 nginx.py serve DOCROOT [USER:PASSWORD] [--tls CERTIFICATE KEY]
prints "PORT <n>" and serves (over HTTPS with --tls) until its standard
input is closed.
"""
import base64
import hashlib
import os
import shutil
import sys

from server import Server

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/tmp_body;
    proxy_temp_path {prefix}/tmp_proxy;
    fastcgi_temp_path {prefix}/tmp_fastcgi;
    uwsgi_temp_path {prefix}/tmp_uwsgi;
    scgi_temp_path {prefix}/tmp_scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {{
{listen}
        server_name localhost;
        root {docroot};
        location = {ready} {{ return 204; }}
{locations}
{tls}
{extra}
    }}
}}
"""

_AUTH_LOCATION = """\
        location {path} {{
            auth_basic "velto";
            auth_basic_user_file {prefix}/htpasswd;
        }}
"""


_TLS = """\
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
"""


def htpasswd_line(user, password):
    """One htpasswd line in the {SHA} scheme that nginx accepts."""
    digest = base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()
    return f"{user}:{{SHA}}{digest}\n"


def _bracket(address):
    return f"[{address}]" if ":" in address else address


# Where the starter asks whether nginx is up: answered without a file, so
# the question leaves nothing in the error log.
_READY = "/.velto-ready"


class Nginx(Server):
    name = "nginx"
    probe = b"HEAD %s HTTP/1.0\r\n\r\n" % _READY.encode()

    def __init__(self, docroot, users=None, auth_locations=("/secure/",), extra_conf="",
                 tls=None, listen=("127.0.0.1",), port=None):
        super().__init__(address=listen[0], port=port)
        self.docroot = os.path.abspath(docroot)
        self.tls = tls
        self.listen = listen
        self.users = users or {}
        self.auth_locations = auth_locations
        self.extra_conf = extra_conf

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://{self.host}{path}"

    def prepare(self):
        with open(os.path.join(self.dir, "htpasswd"), "w") as f:
            for user, password in self.users.items():
                f.write(htpasswd_line(user, password))

    def command(self):
        conf = os.path.join(self.dir, "nginx.conf")
        listen = "".join(f"        listen {_bracket(a)}:{self.port}{' ssl' if self.tls else ''};\n"
                         for a in self.listen)
        locations = "".join(_AUTH_LOCATION.format(path=p, prefix=self.dir)
                            for p in self.auth_locations)
        tls = _TLS.format(cert=self.tls[0], key=self.tls[1]) if self.tls else ""
        with open(conf, "w") as f:
            f.write(_CONF.format(prefix=self.dir, listen=listen, docroot=self.docroot, ready=_READY,
                                 locations=locations, tls=tls, extra=self.extra_conf))
        return [NGINX, "-p", self.dir, "-c", conf, "-e", self.log_files()[0]]

    def log_files(self):
        return [os.path.join(self.dir, "error.log")]


def _serve(argv):
    tls = None
    if "--tls" in argv:
        at = argv.index("--tls")
        tls = tuple(argv[at + 1:at + 3])
        argv = argv[:at] + argv[at + 3:]
    if len(argv) < 1 or len(argv) > 2 or (tls is not None and len(tls) != 2):
        print("usage: nginx.py serve DOCROOT [USER:PASSWORD] [--tls CERTIFICATE KEY]",
              file=sys.stderr)
        return 2
    users = {}
    if len(argv) == 2:
        user, _, password = argv[1].partition(":")
        users[user] = password
    with Nginx(argv[0], users=users, tls=tls) as web:
        print(f"PORT {web.port}", flush=True)
        sys.stdin.read()  # serve until the parent closes our input
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        sys.exit(_serve(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
