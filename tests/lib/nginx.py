"""Debian's nginx as a child process on a free port of 127.0.0.1.

    with Nginx(docroot, users={"bob": "secret"}) as web:
        url = web.url("/secure/file.nup")   # http://127.0.0.1:PORT/...

serves `docroot`; locations listed in `auth_locations` (default "/secure/")
ask for Basic authentication against an htpasswd file written from `users`.
`tls=(certificate, key)` serves HTTPS (TLS 1.2 and 1.3) instead of HTTP;
`listen=("::1",)` picks the loopback addresses (default 127.0.0.1 only; the
first one is the one url() and host name).
nginx runs in the foreground without a master process, with its prefix,
configuration, logs and temporary folders in a temporary directory, and is
stopped by stop() or when the with-block ends.

As a program, for the benchmarks:
    python3 nginx.py serve DOCROOT [USER:PASSWORD]
prints "PORT <n>" and serves until its standard input is closed.
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from vtest import free_port, stop_process, wait_listening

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


class Nginx:
    def __init__(self, docroot, users=None, auth_locations=("/secure/",), extra_conf="",
                 tls=None, listen=("127.0.0.1",)):
        self.docroot = os.path.abspath(docroot)
        self.tls = tls
        self.listen = listen
        self.users = users or {}
        self.auth_locations = auth_locations
        self.extra_conf = extra_conf
        self.prefix = None
        self.proc = None
        self.port = None

    def url(self, path="/"):
        return f"{'https' if self.tls else 'http'}://{self.host}{path}"

    @property
    def host(self):
        """The host text "127.0.0.1:PORT" (or "[::1]:PORT")."""
        return _bracket(self.listen[0]) + f":{self.port}"

    def start(self, tries=5):
        self.prefix = tempfile.mkdtemp(prefix="velto-nginx-")
        with open(os.path.join(self.prefix, "htpasswd"), "w") as f:
            for user, password in self.users.items():
                f.write(htpasswd_line(user, password))
        locations = "".join(_AUTH_LOCATION.format(path=p, prefix=self.prefix)
                            for p in self.auth_locations)
        for _ in range(tries):
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            listen = "".join(f"        listen {_bracket(a)}:{self.port}{' ssl' if self.tls else ''};\n"
                             for a in self.listen)
            tls = _TLS.format(cert=self.tls[0], key=self.tls[1]) if self.tls else ""
            with open(conf, "w") as f:
                f.write(_CONF.format(prefix=self.prefix, listen=listen, docroot=self.docroot,
                                     locations=locations, tls=tls, extra=self.extra_conf))
            self.proc = subprocess.Popen(
                [NGINX, "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self._kill()  # most likely the port was taken meanwhile: try another
        log = self.error_log()
        self.stop()  # the with-block never began: nothing else removes the prefix
        raise RuntimeError("nginx did not start: " + log)

    def _wait_ready(self):
        return wait_listening(self.proc, self.listen[0], self.port)

    def error_log(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def _kill(self):
        stop_process(self.proc)
        self.proc = None

    def stop(self):
        self._kill()
        if self.prefix:
            shutil.rmtree(self.prefix, True)
            self.prefix = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _serve(argv):
    if len(argv) < 1 or len(argv) > 2:
        print("usage: nginx.py serve DOCROOT [USER:PASSWORD]", file=sys.stderr)
        return 2
    users = {}
    if len(argv) == 2:
        user, _, password = argv[1].partition(":")
        users[user] = password
    with Nginx(argv[0], users=users) as web:
        print(f"PORT {web.port}", flush=True)
        sys.stdin.read()  # serve until the parent closes our input
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        sys.exit(_serve(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
