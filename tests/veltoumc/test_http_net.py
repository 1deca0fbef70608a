"""The HTTP client on the networks it meets: IPv6 literals, HTTP proxies
(a scripted one for the exact request bytes, Debian's tinyproxy for real
tunnels), the deadline of a whole download, bounded replies, the causes
named in the messages, and HTTPS against Debian's nginx with certificates
made by openssl. Proxy credentials never appear in any output."""
import base64
import os
import shutil
import subprocess
import time
import unittest

import tinyproxy
from certs import WithCertificates
from nginx import Nginx
from scripted_http import ScriptedServer, ipv6_loopback
from tinyproxy import Tinyproxy
from vtest import TempDirTest, prog, read, run, write

OK, NOHOST, NOCONN, BADREPLY, DLERR, NOTFOUND, AUTH, BADURL = 0, 3, 4, 5, 6, 7, 8, 10
TLSFAIL, UNTRUSTED, WRONGHOST = 11, 12, 13

UA = "User-Agent: VELTO Live Update\r\n"
SECRET = "Pr0xyS3cret"
PROXY_AUTH = "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(
    ("bob:" + SECRET).encode()).decode()
# A label of 64 characters: the resolver refuses the name itself, so no
# query leaves the machine.
NO_SUCH_HOST = "a" * 64 + ".example"
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
IDLE_TIMEOUT = 30


def reply(status_line, headers=(), body=""):
    return ["send", status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + body]


def get_req(target, host, extra=""):
    return ("GET %s HTTP/1.0\r\nAccept: */*\r\n%sHost: %s\r\n%sConnection: close\r\n\r\n" % (
        target, UA, host, extra)).encode()


class NetTest(TempDirTest):
    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        # Generous: a loaded machine (a proxy, an ASan build) may keep a
        # peer silent for seconds; only the deadline tests want an end.
        e.update(VELTOUMC_TIMEOUT=str(IDLE_TIMEOUT))
        e.update(extra)
        return e

    def dl(self, *args, env=None, timeout=60):
        """Run the driver with --why; returns (rc, stdout, stderr, file or None)."""
        out = self.path("out.bin")
        if os.path.exists(out):
            os.unlink(out)
        cmd = [prog("veltoumc_dl"), "-q", "--why"] + list(args) + [out]
        rc, so, se = run(cmd, env=env or self.env(), timeout=timeout)
        self.assertNotIn(SECRET.encode(), so + se)
        self.assertEqual(so, b"")
        data = read(out) if os.path.exists(out) else None
        return rc, so, se, data

    def server(self, *connections, bind="127.0.0.1"):
        srv = ScriptedServer(list(connections), bind=bind)
        self.addCleanup(srv.stop)
        return srv.start()


class Causes(NetTest):
    def test_refused_before_connecting(self):
        cases = [
            (NO_SUCH_HOST, NOHOST, "host not found: '%s'" % NO_SUCH_HOST),
            ("127.0.0.1:99999", BADURL, "malformed url: invalid port in '127.0.0.1:99999'"),
            ("127.0.0.1:", BADURL, "malformed url: invalid port in '127.0.0.1:'"),
            ("[::1", BADURL, "malformed url: malformed address '[::1'"),
            ("[::1]x", BADURL, "malformed url: malformed address '[::1]x'"),
            ("[localhost]:80", BADURL, "malformed url: malformed address '[localhost]:80'"),
        ]
        for host, want_rc, why in cases:
            with self.subTest(host):
                rc, _, se, data = self.dl("get", host, "/f", "", "")
                self.assertEqual(rc, want_rc)
                self.assertEqual(se, b"why: " + why.encode() + b"\n")
                self.assertIsNone(data)

    def test_redirects_name_their_location(self):
        for mode, status, want_rc, word in (("get", "302 Found", NOTFOUND, "object not found"),
                                            ("form", "301 Moved", DLERR, "error downloading")):
            with self.subTest(mode):
                srv = self.server([["recv"], reply("HTTP/1.0 " + status,
                                                   ["Server: x", "location: http://else.example/x\x01y"],
                                                   "moved")])
                call = (["get", srv.host, "/f", "", ""] if mode == "get"
                        else ["form", "d/", "f.nup", srv.host, "bob", "pw"])
                rc, _, se, data = self.dl(*call)
                self.assertEqual(rc, want_rc)
                self.assertEqual(se, ("why: %s: redirect to 'http://else.example/x?y' not followed\n"
                                      % word).encode())
                self.assertIsNone(data)


class BoundedReplies(NetTest):
    def run_case(self, steps, *options, want_rc, why=None, want_file=None):
        srv = self.server(steps)
        rc, _, se, data = self.dl(*options, "get", srv.host, "/f", "", "")
        self.assertEqual(rc, want_rc)
        if why is not None:
            self.assertEqual(se, b"why: " + why.encode() + b"\n")
        self.assertEqual(data, want_file)

    def test_header_lines_and_count(self):
        fits = "X-Long: " + "v" * (4093 - 8)  # 4095 bytes with CR LF
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", [fits], "abc")], want_rc=OK,
                      want_file=b"abc")
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", [fits + "v"], "abc")],
                      want_rc=BADREPLY,
                      why="unrecognized reply from server: a header line longer than 4095 bytes")
        self.run_case([["recv"], reply("HTTP/1.0 200 " + "x" * 5000)], want_rc=BADREPLY)
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", ["X-N: %d" % i for i in range(100)],
                                       "abc")], want_rc=OK, want_file=b"abc")
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", ["X-N: %d" % i for i in range(101)],
                                       "abc")], want_rc=BADREPLY,
                      why="unrecognized reply from server: more than 100 header lines")

    def test_body_limit(self):
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", [], "x" * 1000)], "--max", "1000",
                      want_rc=OK, want_file=b"x" * 1000)
        self.run_case([["recv"], reply("HTTP/1.0 200 OK", [], "x" * 1001)], "--max", "1000",
                      want_rc=DLERR, why="error downloading: the reply is longer than 1000 bytes")
        # An announced length over the limit is refused before anything is
        # written, whatever the 32-bit field makes of it.
        for length in ("5000", "4294967296", "99999999999999999999999"):
            with self.subTest(length=length):
                self.run_case([["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: " + length],
                                               "x" * 10)], "--max", "1000", want_rc=DLERR,
                              why="error downloading: the reply announces %d bytes, more than "
                                  "the 1000 taken" % min(int(length), 2 ** 63 - 1))


class Deadline(NetTest):
    def timed(self, steps, deadline="1"):
        srv = self.server(steps)
        start = time.monotonic()
        rc, _, se, data = self.dl("get", srv.host, "/f", "", "",
                                  env=self.env(VELTOUMC_DEADLINE=deadline))
        return rc, se, data, time.monotonic() - start

    def test_trickling_body_and_endless_header_end_at_the_deadline(self):
        trickle = [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 100"])]
        trickle += [["sleep", 0.2], ["send", "x"]] * 40
        endless = [["recv"], ["send", "HTTP/1.0 200 OK\r\n"]]
        endless += [["sleep", 0.2], ["send", "X-More: 1\r\n"]] * 40
        silent = [["recv"], ["sleep", IDLE_TIMEOUT + 5]]
        for name, steps, want_rc in (("trickling body", trickle, DLERR),
                                     ("endless header", endless, DLERR),
                                     ("no status line", silent, BADREPLY)):
            with self.subTest(name):
                rc, se, data, took = self.timed(steps)
                self.assertEqual(rc, want_rc)
                self.assertEqual(se, b"why: %s: not done within the deadline\n"
                                 % {DLERR: b"error downloading",
                                    BADREPLY: b"unrecognized reply from server"}[want_rc])
                self.assertIsNone(data)
                self.assertLess(took, IDLE_TIMEOUT)  # the idle time-out never fired

    def test_deadline_grows_with_the_announced_length_and_zero_is_none(self):
        # 32 KiB announced give two more seconds at the floor rate: a body
        # sent in 1.5 s after a one-second deadline still arrives whole.
        body = "y" * 32768
        steps = [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: %d" % len(body)])]
        steps += [["sleep", 0.5], ["send", body[:16384]], ["sleep", 1.0], ["send", body[16384:]]]
        rc, se, data, _ = self.timed(steps)
        self.assertEqual((rc, se), (OK, b""))
        self.assertEqual(data, body.encode())
        steps = [["recv"], reply("HTTP/1.0 200 OK", [])] + [["sleep", 0.3], ["send", "z"]] * 5
        rc, se, data, _ = self.timed(steps, deadline="0")
        self.assertEqual((rc, data), (OK, b"z" * 5))


@unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback")
class Ipv6(NetTest):
    def test_bracketed_literal(self):
        srv = self.server([["recv"], reply("HTTP/1.0 200 OK", [], "six")], bind="::1")
        self.assertTrue(srv.host.startswith("[::1]:"))
        rc, _, se, data = self.dl("get", srv.host, "/f", "", "")
        self.assertEqual((rc, se, data), (OK, b"", b"six"))
        self.assertEqual(srv.requests(), [get_req("/f", srv.host)])


class ScriptedProxy(NetTest):
    """The proxy is a scripted server: the request bytes it receives are
    checked exactly."""

    def proxy_env(self, proxy_host, **extra):
        return self.env(http_proxy="http://bob:%s@%s" % (SECRET, proxy_host), **extra)

    def test_plain_requests_in_absolute_form(self):
        proxy = self.server([["recv"], reply("HTTP/1.0 200 OK", [], "via")],
                            [["recv"], reply("HTTP/1.0 200 OK", [], "form")])
        env = self.proxy_env(proxy.host)
        rc, _, se, data = self.dl("get", "origin.example:8080", "/a b/f.nup", "u", "p", env=env)
        self.assertEqual((rc, se, data), (OK, b"", b"via"))
        rc, _, se, data = self.dl("form", "d/", "n.nup", "[2001:db8::1]", "u", "p", env=env)
        self.assertEqual((rc, se, data), (OK, b"", b"form"))
        body = "file=d%2Fn.nup&dir=d%2F&username=u&password=p&B1=Download"
        self.assertEqual(proxy.requests(), [
            get_req("http://origin.example:8080/a b/f.nup", "origin.example:8080",
                    "Authorization: Basic dTpw\r\n" + PROXY_AUTH),
            ("POST http://[2001:db8::1]/cgi-bin/download.cgi?d/n.nup HTTP/1.0\r\nAccept: */*\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\n%sHost: [2001:db8::1]\r\n"
             "Content-Length: %d\r\n%sConnection: close\r\n\r\n%s"
             % (UA, len(body), PROXY_AUTH, body)).encode(),
        ])

    def test_plain_request_refused_by_the_proxy(self):
        # The proxy's 407 keeps the result the status rules give it, with
        # the proxy named as the CONNECT path names it.
        for url, says in (("http://bob:%s@{proxy}" % SECRET, "refused the credentials"),
                          ("http://{proxy}", "asks for credentials")):
            with self.subTest(says):
                proxy = self.server([["recv"], reply("HTTP/1.0 407 Proxy Authentication Required",
                                                     ["Proxy-Authenticate: Basic realm=\"p\""])])
                rc, _, se, data = self.dl("get", "origin.example", "/f", "", "",
                                          env=self.env(http_proxy=url.format(proxy=proxy.host)))
                self.assertEqual((rc, data), (DLERR, None))
                self.assertEqual(se, ("why: error downloading: proxy '%s' %s\n"
                                      % (proxy.host, says)).encode())

    def test_which_proxy_and_which_not(self):
        dead = "127.0.0.1:1"  # nothing listens there
        cases = [
            ("upper-case variable", dict(HTTP_PROXY="http://{proxy}"), [], True),
            ("lower case wins", dict(http_proxy="http://{proxy}", HTTP_PROXY="http://" + dead),
             [], True),
            ("--proxy over the environment", dict(http_proxy="http://" + dead),
             ["--proxy", "{proxy}"], True),
            ("https_proxy is not for http", dict(https_proxy="http://" + dead), [], False),
            ("no_proxy names the host", dict(http_proxy="http://" + dead,
                                             no_proxy="example.org, 127.0.0.1"), [], False),
            ("no_proxy *", dict(http_proxy="http://" + dead, NO_PROXY="*"), [], False),
            ("--noproxy", dict(http_proxy="http://" + dead), ["--noproxy", "--proxy", dead],
             False),
        ]
        for name, env, options, via_proxy in cases:
            with self.subTest(name):
                srv = self.server([["recv"], reply("HTTP/1.0 200 OK", [], "ok")])
                env = {k: v.replace("{proxy}", srv.host) for k, v in env.items()}
                options = [o.replace("{proxy}", srv.host) for o in options]
                rc, _, se, data = self.dl(*options, "get", srv.host, "/f", "", "",
                                          env=self.env(**env))
                self.assertEqual((rc, se, data), (OK, b"", b"ok"))
                target = "http://%s/f" % srv.host if via_proxy else "/f"
                self.assertEqual(srv.requests(), [get_req(target, srv.host)])

    def test_tunnel_requests_and_refusals(self):
        cases = [
            ("origin.example:8443", reply("HTTP/1.0 407 Proxy Authentication Required"), AUTH,
             "authorization failed: proxy '{proxy}' refused the credentials"),
            ("origin.example", reply("HTTP/1.0 403 Filtered"), NOCONN,
             "cannot connect to host: proxy '{proxy}' refused the tunnel (status 403)"),
            ("[2001:db8::1]", ["send", "garbage\r\n\r\n"], BADREPLY,
             "unrecognized reply from server: no tunnel reply from proxy '{proxy}'"),
        ]
        for host, answer, want_rc, why in cases:
            with self.subTest(host):
                proxy = self.server([["recv"], answer])
                rc, _, se, data = self.dl("--tls", "get", host, "/f", "u", "p",
                                          env=self.env(https_proxy="http://bob:%s@%s"
                                                       % (SECRET, proxy.host)))
                self.assertEqual(rc, want_rc)
                self.assertEqual(se, b"why: " + why.replace("{proxy}", proxy.host).encode()
                                 + b"\n")
                self.assertIsNone(data)
                authority = host if ":" in host.split("]")[-1] else host + ":443"
                self.assertEqual(proxy.requests(), [(
                    "CONNECT %s HTTP/1.0\r\nHost: %s\r\n%s%s\r\n"
                    % (authority, authority, UA, PROXY_AUTH)).encode()])

    def test_unusable_proxies(self):
        cases = [
            ("http://bob:%s@127.0.0.1:1" % SECRET, NOCONN,
             "cannot connect to host: proxy '127.0.0.1:1': Connection refused"),
            ("http://bob:%s@%s:3128" % (SECRET, NO_SUCH_HOST), NOHOST,
             "host not found: proxy '%s'" % NO_SUCH_HOST),
            ("https://bob:%s@127.0.0.1:1" % SECRET, BADURL,
             "malformed url: unusable proxy setting (only http:// proxies are supported)"),
            ("http://bob:%s@127.0.0.1:99999" % SECRET, BADURL,
             "malformed url: unusable proxy setting (invalid port)"),
        ]
        for url, want_rc, why in cases:
            with self.subTest(why):
                rc, _, se, data = self.dl("get", "origin.example", "/f", "", "",
                                          env=self.env(http_proxy=url))
                self.assertEqual(rc, want_rc)
                self.assertEqual(se, b"why: " + why.encode() + b"\n")


class TlsCloses(WithCertificates, NetTest):
    """How an HTTPS reply ends, against Python's ssl server, which closes
    the stream without close_notify unless told to send one: once the
    announced length has arrived the end does not matter; without a length
    only a close_notify shows that the reply is whole."""

    def test_whole_length_cut_and_notified_ends(self):
        body = "".join(chr(i % 251) for i in range(20000))
        cut = "TLS connection closed without close_notify, the reply may be cut"
        cases = [
            ("length, no close_notify", ["Content-Length: %d" % len(body)], body, [], OK, None),
            ("length, then more bytes", ["Content-Length: %d" % len(body)], body + "junk", [],
             OK, None),
            ("length, the body short", ["Content-Length: %d" % (len(body) + 1)], body, [], DLERR,
             "error downloading: connection closed after %d of %d bytes"
             % (len(body), len(body) + 1)),
            ("no length, close_notify", [], body, [["notify"]], OK, None),
            ("no length, no close_notify", [], body, [], DLERR, "error downloading: " + cut),
        ]
        for name, headers, sent, end, want_rc, why in cases:
            with self.subTest(name):
                srv = ScriptedServer([[["recv"], reply("HTTP/1.0 200 OK", headers, sent)] + end],
                                     tls=self.good)
                self.addCleanup(srv.stop)
                srv.start()
                rc, _, se, data = self.dl("--tls", "--cacert", self.ca.pem, "get", srv.host,
                                          "/f", "", "")
                self.assertEqual(rc, want_rc)
                if want_rc == OK:
                    self.assertEqual((se, data), (b"", body.encode("latin-1")))
                else:
                    self.assertEqual((se, data), (b"why: %s\n" % why.encode(), None))
                srv.stop()


class Https(WithCertificates, NetTest):
    """HTTPS against nginx with a CA, a certificate for this machine's
    names and one for another host."""

    def setUp(self):
        super().setUp()
        self.data = os.urandom(200 * 1024 + 5)
        write(self.path("www", "pub", "f.nup"), self.data)

    def nginx(self, **kw):
        web = Nginx(self.path("www"), users={"bob": "s3cret"}, **kw)
        web.start()
        self.addCleanup(web.stop)
        return web

    def test_trusted_and_refused(self):
        web = self.nginx(tls=self.good)
        wrong = self.nginx(tls=self.wrong)
        plain = self.nginx()
        ca = ["--cacert", self.ca.pem]
        cases = [
            ("by address", ca, web.host, OK, None),
            ("by name", ca, "localhost:%d" % web.port, OK, None),
            ("system store does not know the CA", [], web.host, UNTRUSTED,
             "certificate not trusted: unable to get local issuer certificate"),
            ("certificate for another host", ca, wrong.host, WRONGHOST,
             "certificate does not match host: '127.0.0.1' (IP address mismatch)"),
            ("another name", ca, "localhost:%d" % wrong.port, WRONGHOST,
             "certificate does not match host: 'localhost' (hostname mismatch)"),
            ("plain HTTP server", ca, plain.host, TLSFAIL, None),
            ("CA file missing", ["--cacert", self.path("none.pem")], web.host, TLSFAIL,
             "TLS connection failed: cannot read CA file '%s'" % self.path("none.pem")),
        ]
        for name, options, host, want_rc, why in cases:
            with self.subTest(name):
                rc, _, se, data = self.dl("--tls", *options, "get", host, "/pub/f.nup", "", "")
                self.assertEqual(rc, want_rc)
                if want_rc == OK:
                    self.assertEqual((se, data), (b"", self.data))
                    continue
                # Never fetched again in plain: the plain server would have
                # given the file.
                self.assertIsNone(data)
                if why:
                    self.assertEqual(se, b"why: " + why.encode() + b"\n")
                else:
                    self.assertTrue(se.startswith(b"why: TLS connection failed: "), se)

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_literal_checked_against_the_address(self):
        web = self.nginx(tls=self.good, listen=("::1",))
        rc, _, se, data = self.dl("--tls", "--cacert", self.ca.pem, "get", web.host,
                                  "/pub/f.nup", "", "")
        self.assertEqual((rc, se, data), (OK, b"", self.data))

    @unittest.skipUnless(tinyproxy.available(), "tinyproxy not installed")
    def test_through_tinyproxy(self):
        web = self.nginx(tls=self.good)
        with Tinyproxy(self.path("proxy"), users={"bob": SECRET}) as proxy:
            env = self.env(https_proxy="http://bob:%s@%s" % (SECRET, proxy.host))
            rc, _, se, data = self.dl("--tls", "--cacert", self.ca.pem, "get", web.host,
                                      "/pub/f.nup", "", "", env=env)
            self.assertEqual((rc, se, data), (OK, b"", self.data))
            # Without the proxy's credentials the tunnel is refused.
            env = self.env(https_proxy="http://" + proxy.host)
            rc, _, se, data = self.dl("--tls", "--cacert", self.ca.pem, "get", web.host,
                                      "/pub/f.nup", "", "", env=env)
            self.assertEqual(rc, AUTH)
            self.assertEqual(se, b"why: authorization failed: proxy '%s' asks for credentials\n"
                             % proxy.host.encode())
            log = proxy.log()
        self.assertIn("CONNECT %s" % web.host, log)
        self.assertNotIn(SECRET, log)

    @unittest.skipUnless(tinyproxy.available(), "tinyproxy not installed")
    def test_proxy_credentials_stay_with_the_proxy(self):
        # The server answers with the Proxy-Authorization it was sent: the
        # proxy's credentials go to the proxy in the CONNECT, never through
        # the tunnel to the server.
        echo = ("location = /echo { return 200 \"[$http_proxy_authorization]\"; }\n"
                "location = /cgi-bin/download.cgi { default_type application/x-unknown;"
                " return 200 \"[$http_proxy_authorization]\"; }\n")
        web = self.nginx(tls=self.good, extra_conf=echo)
        with Tinyproxy(self.path("proxy"), users={"bob": SECRET}) as proxy:
            env = self.env(https_proxy="http://bob:%s@%s" % (SECRET, proxy.host))
            tls = ["--tls", "--cacert", self.ca.pem]
            for request in (["get", web.host, "/echo", "u", "p"],
                            ["form", "d/", "n.nup", web.host, "u", "p"]):
                with self.subTest(request[0]):
                    rc, _, se, data = self.dl(*tls, *request, env=env)
                    self.assertEqual((rc, se, data), (OK, b"", b"[]"))


@unittest.skipUnless(shutil.which("strace"), "strace not installed")
class SystemCalls(NetTest):
    """What the client asks of the system while it stores a body: the
    progress display is flushed now and then, not once per 4 KiB, and a
    fresh empty file is not truncated again."""

    def traced(self, out_path, quiet):
        data = os.urandom(1 << 20)
        write(self.path("www", "f.bin"), data)
        web = Nginx(self.path("www"))
        web.start()
        self.addCleanup(web.stop)
        trace = self.path("trace")
        args = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=write,ftruncate",
                prog("veltoumc_dl")] + (["-q"] if quiet else []) + [
                    "get", web.host, "/f.bin", "", "", out_path]
        # LeakSanitizer cannot run under ptrace: a sanitizer build runs
        # traced without it.
        env = self.env()
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           timeout=60)
        self.assertEqual(p.returncode, OK, p.stderr)
        self.assertEqual(read(out_path), data)
        return p.stdout, read(trace).decode(errors="replace").splitlines()

    def test_progress_flushes_seldom_and_shows_every_step(self):
        shown, calls = self.traced(self.path("out.bin"), quiet=False)
        # An update per 4 KiB (or less where a received block ends), all of
        # them in the output...
        last = b"1024k / 1024k (100%)"
        self.assertTrue(shown.endswith(last + b"\b" * len(last)), shown[-40:])
        self.assertGreaterEqual(shown.count(b"%)"), 256)
        # ...in a few writes instead of one per update.
        writes = [c for c in calls if " write(1," in c]
        self.assertLess(len(writes), 40, writes[:5])

    def test_fresh_empty_file_is_not_truncated(self):
        out = self.path("fresh.tmp")
        write(out, b"")
        _, calls = self.traced(out, quiet=True)
        self.assertEqual([c for c in calls if "ftruncate" in c], [])
        # A file with old content is still emptied first.
        write(out, b"old" * 1000000)
        _, calls = self.traced(out, quiet=True)
        self.assertEqual(len([c for c in calls if "ftruncate" in c]), 1)


if __name__ == "__main__":
    unittest.main()
