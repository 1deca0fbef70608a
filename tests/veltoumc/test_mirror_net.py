"""Whole mirror runs of veltoumc on the networks administrators have: the
vendor tree served by Debian's nginx over IPv6 and over HTTPS, runs through
Debian's tinyproxy, no_proxy and --noproxy, the credentials kept from other
hosts, the deadline, bounded replies with nothing left in TMPDIR, and the
removal of temporary files on signals and after killed runs. Outputs are
compared byte for byte once the progress figures are taken out."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import netns
import tinyproxy
from certs import WithCertificates
from nginx import Nginx
from scripted_http import ScriptedServer, ipv6_loopback
from test_mirror import INC_WITHOUT_BASE
from test_mirror import INDEX as VENDOR_INDEX
from test_mirror import PACKAGES as VENDOR_PACKAGES
from test_mirror import Vendor
from tinyproxy import Tinyproxy
from vtest import TempDirTest, package_tree, prog, read, run, write

USER, PASSWORD = "bob", "s3cret pw"
SECRET = "Pr0xyS3cret"
PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
NO_SUCH_HOST = "a" * 64 + ".example"  # refused by the resolver itself: no query leaves
OK_LINE = b"ok                     \n"

# Below the server root: file, header values, payload.
PACKAGES = {
    "base": ("upd_info/pkg/mod_base.nup",
             dict(type="base_module", version="5.10", build=510, date="2026-12-01",
                  app_min=2000, app_opt=2999), b"B" * 1500),
    "inc": ("upd_info/pkg/mod_inc.nup",
            dict(type="incremental_update", version="5.12", build=512, date="2026-12-03",
                 req_mod=510), b"I" * 700),
    "linux": ("pkg/linux_en.nup",
              dict(type="VELTO_FOR_LINUX", app_build=2005, date="2026-11-20", language="english",
                   platform="linux", display_name="VELTO for Linux"), b"L" * 2100),
}

INDEX = (
    "[base]\r\nversion=5.10\r\nbuild=510\r\ndate=2026-12-01\r\napp_min=2000\r\napp_opt=2999\r\n"
    "file={base_url}\r\nfilesize={base}\r\nfile_auth=0\r\n\r\n"
    "[inc]\r\nversion=5.12\r\nbuild=512\r\ndate=2026-12-03\r\nreq_mod=510\r\n"
    "file={inc_url}\r\nfilesize={inc}\r\nfile_auth={inc_auth}\r\n\r\n"
    "[VELTO_FOR_LINUX]\r\ndisplay_name=VELTO for Linux\r\napp_build=2005\r\n"
    "date=2026-11-20\r\nlanguage=english\r\nplatform=linux\r\n"
    "file=%CurrentDisk%pkg/linux_en.nup\r\nfilesize={linux}\r\nfile_auth=0\r\n\r\n")

PROGRESS = re.compile(rb"[0-9]+k( / [0-9]+k \([0-9]+%\))?\x08+")


def without_progress(out):
    return PROGRESS.sub(b"", out)


class MirrorNet(WithCertificates, TempDirTest):
    def setUp(self):
        super().setUp()
        self.www = self.path("www")
        self.mirror = self.path("mirror")
        self.tmpdir = self.path("tmp")
        os.makedirs(self.mirror)
        os.makedirs(self.tmpdir)
        self.sizes = package_tree(self.www, PACKAGES)
        self.write_index()

    def write_index(self, base_url="%CurrentPath%pkg/mod_base.nup",
                    inc_url="%CurrentPath%pkg/mod_inc.nup", inc_auth=0):
        self.index = INDEX.format(base_url=base_url, inc_url=inc_url, inc_auth=inc_auth,
                                  **self.sizes).encode()
        write(os.path.join(self.www, "upd_info", "admin.ver"), self.index)

    def nginx(self, **kw):
        web = Nginx(self.www, users={USER: PASSWORD}, auth_locations=("/upd_info/pkg/", "/pkg/"),
                    **kw)
        web.start()
        self.addCleanup(web.stop)
        return web

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        e.update(VELTOUMC_TIMEOUT="10", TMPDIR=self.tmpdir, HOME=self.tmp)
        e.update(extra)
        return e

    def umc(self, server, *args, env=None):
        rc, out, err = run([prog("veltoumc"), "-s", server] + list(args), env=env or self.env())
        self.assertNotIn(SECRET.encode(), out + err)
        self.assertNotIn(PASSWORD.encode(), out + err)
        return rc, out, err

    def full_run(self, server, *args, env=None, shown=None):
        """A run on an empty mirror that fetches all three packages."""
        rc, out, err = self.umc(server, "-u", USER, "-p", PASSWORD, *args, self.mirror,
                                "VELTO_FOR_LINUX", env=env)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(without_progress(out), (
            b"[VELTO_FOR_LINUX]\n"
            b"checking remote update packages at %s... ok               \n"
            b"checking local update packages in '%s/'... ok (0 nups found)\n"
            b"downloading 3 files\n"
            b"downloading base module... " + OK_LINE + b"downloading inc module... " + OK_LINE +
            b"downloading VELTO_FOR_LINUX... " + OK_LINE)
            % ((shown or server).encode(), self.mirror.encode()))
        for key, name in (("base", "mod_base.nup"), ("inc", "mod_inc.nup"),
                          ("linux", "linux_en.nup")):
            self.assertEqual(read(os.path.join(self.mirror, name)),
                             read(os.path.join(self.www, PACKAGES[key][0])), name)
        self.assertIn(b"file=%CurrentPath%/mod_base.nup", read(os.path.join(self.mirror,
                                                                           "admin.ver")))
        self.assertEqual(os.listdir(self.tmpdir), [])

    def failed_index(self, server, err, *args, env=None, shown=None):
        rc, out, got = self.umc(server, *args, self.mirror, env=env)
        self.assertEqual(got, err)
        self.assertEqual(without_progress(out),
                         b"checking remote update packages at %s... failed           \n"
                         % (shown or server).encode())
        self.assertEqual(rc, 1)
        self.assertEqual(os.listdir(self.mirror), [])
        self.assertEqual(os.listdir(self.tmpdir), [])


@unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback")
class OverIpv6(MirrorNet):
    def test_whole_run_over_ipv6(self):
        web = self.nginx(listen=("::1",))
        self.assertTrue(web.host.startswith("[::1]:"))
        self.full_run(web.host)


class OverHttps(MirrorNet):
    def test_whole_run_and_refusals(self):
        web = self.nginx(tls=self.good)
        wrong = self.nginx(tls=self.wrong)
        self.failed_index("https://" + web.host,
                          b"error: certificate not trusted: unable to get local issuer "
                          b"certificate\n", shown=web.host)
        self.failed_index("https://" + wrong.host,
                          b"error: certificate does not match host: '127.0.0.1' (IP address "
                          b"mismatch)\n", "--cacert", self.ca.pem, shown=wrong.host)
        self.full_run("https://" + web.host, "--cacert", self.ca.pem, shown=web.host)
        # The packages came over TLS too: nothing was asked of a plain port.
        rc, out, err = self.umc("https://" + web.host, "--cacert", self.ca.pem, self.mirror,
                                "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(b"local copy has been up to date\n"), out)

    def test_vendor_server_with_its_download_form_behind_tls(self):
        # nginx ends TLS in front of the simulated vendor server, so the
        # download form (file_auth=1) goes over HTTPS as well.
        root = self.path("vendor")
        sizes = package_tree(root, VENDOR_PACKAGES)
        vendor = Vendor(root)
        self.addCleanup(vendor.stop)
        web = self.nginx(tls=self.good, extra_conf=(
            "        location /upd_info/ { proxy_pass http://%s; }\n"
            "        location /cgi-bin/ { proxy_pass http://%s; }\n" % (vendor.host, vendor.host)))
        write(os.path.join(root, "upd_info", "admin.ver"),
              VENDOR_INDEX.format(host=web.host, **sizes).encode())
        rc, out, err = self.umc("https://" + web.host, "--cacert", self.ca.pem, "-u", USER, "-p",
                                PASSWORD, self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(without_progress(out).count(OK_LINE), 3)
        self.assertEqual(read(os.path.join(self.mirror, "linux_en.nup")),
                         read(os.path.join(root, "pkg", "linux_en.nup")))
        self.assertIn("POST /cgi-bin/download.cgi?pkg/linux_en.nup file=pkg/linux_en.nup bob",
                      vendor.requests())

    def test_https_package_urls_from_a_plain_index(self):
        web = self.nginx()
        tls = self.nginx(tls=self.good)
        # The index names the base module on the HTTPS server: another
        # server, so it is fetched without credentials and refused, and the
        # message says so instead of blaming the user's credentials.
        self.write_index(base_url="https://%s/upd_info/pkg/mod_base.nup" % tls.host)
        rc, out, err = self.umc(web.host, "--cacert", self.ca.pem, "-u", USER, "-p", PASSWORD,
                                self.mirror, "VELTO_FOR_LINUX")
        self.assertEqual((rc, err), (1, (
            "error: cannot download 'base_module': authorization failed: '%s' asks for "
            "credentials, which go only to the server '%s'\n" % (tls.host, web.host)).encode()
            + INC_WITHOUT_BASE))
        self.assertIn(b"downloading base module... authorization failed\n", without_progress(out))
        self.write_index(base_url="https://%s/nothing/here.nup" % tls.host)
        rc, out, err = self.umc(web.host, "--cacert", self.ca.pem, self.mirror, "VELTO_FOR_LINUX")
        self.assertIn(b"downloading base module... object not found\n", without_progress(out))


@unittest.skipUnless(tinyproxy.available(), "tinyproxy not installed")
class ThroughProxies(MirrorNet):
    def test_whole_runs_through_tinyproxy(self):
        web = self.nginx()
        tls = self.nginx(tls=self.good)
        with Tinyproxy(self.path("proxy"), users={"proxyuser": SECRET}) as proxy:
            url = "http://proxyuser:%s@%s" % (SECRET, proxy.host)
            self.full_run(web.host, env=self.env(http_proxy=url))
            log = proxy.log()
            self.assertIn("GET http://%s/upd_info/pkg/mod_base.nup" % web.host, log)
            shutil.rmtree(self.mirror)
            os.makedirs(self.mirror)
            self.full_run("https://" + tls.host, "--cacert", self.ca.pem,
                          env=self.env(https_proxy=url), shown=tls.host)
            self.assertIn("CONNECT %s" % tls.host, proxy.log())
            # Wrong proxy credentials: refused, and still never shown.
            bad = "http://proxyuser:%s-not@%s" % (SECRET, proxy.host)
            shutil.rmtree(self.mirror)
            os.makedirs(self.mirror)
            self.failed_index("https://" + tls.host,
                              b"error: authorization failed: proxy '%s' refused the credentials\n"
                              % proxy.host.encode(), "--cacert", self.ca.pem,
                              env=self.env(https_proxy=bad), shown=tls.host)
            # --proxy names the proxy over a dead one in the environment.
            self.full_run(web.host, "--proxy", url,
                          env=self.env(http_proxy="http://%s@127.0.0.1:1" % SECRET))

    def test_no_proxy_and_noproxy(self):
        web = self.nginx()
        dead = "http://proxyuser:%s@127.0.0.1:1" % SECRET
        self.failed_index(web.host, b"error: cannot connect to host: proxy '127.0.0.1:1': "
                                    b"Connection refused\n",
                          env=self.env(http_proxy=dead))
        self.full_run(web.host, env=self.env(http_proxy=dead, no_proxy="example.org,127.0.0.1"))
        shutil.rmtree(self.mirror)
        os.makedirs(self.mirror)
        self.full_run(web.host, "--noproxy", env=self.env(HTTP_PROXY=dead))


class Credentials(MirrorNet):
    def inc_elsewhere(self, answer, inc_auth):
        """An empty mirror and an index that puts the inc module on another
        port of the same host, answered there with answer; returns that
        server."""
        other = ScriptedServer([[["recv"], ["send", answer]]])
        self.addCleanup(other.stop)
        other.start()
        shutil.rmtree(self.mirror)
        os.makedirs(self.mirror)
        self.write_index(inc_url="http://%s/upd_info/pkg/mod_inc.nup" % other.host,
                         inc_auth=inc_auth)
        return other

    def test_credentials_go_only_to_the_server(self):
        web = self.nginx()
        inc = read(os.path.join(self.www, PACKAGES["inc"][0])).decode("latin-1")
        # The inc module lies on another port of the same host, fetched by
        # GET and then through the download form: it gets neither the Basic
        # credentials nor the form's user name and password, while the
        # server's own packages (behind authentication) still come.
        for inc_auth in (0, 1):
            with self.subTest(file_auth=inc_auth):
                other = self.inc_elsewhere("HTTP/1.0 200 OK\r\n\r\n" + inc, inc_auth)
                self.full_run(web.host)
                other.wait()
                reqs = other.requests()
                self.assertEqual(len(reqs), 1)
                self.assertNotIn(b"Authorization", reqs[0])
                self.assertNotIn(PASSWORD.encode(), reqs[0])
                if inc_auth:
                    self.assertTrue(reqs[0].endswith(b"&username=&password=&B1=Download"),
                                    reqs[0])
                else:
                    self.assertTrue(reqs[0].startswith(b"GET /upd_info/pkg/mod_inc.nup "),
                                    reqs[0])

    def test_refusal_by_a_host_that_got_no_credentials_says_so(self):
        # The other host refuses the inc module, by status (GET) or by the
        # form's page: the user's credentials were never sent there, so the
        # message does not blame them.
        web = self.nginx()
        for inc_auth, answer in ((0, "HTTP/1.0 401 Unauthorized\r\n\r\n"),
                                 (1, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>")):
            with self.subTest(file_auth=inc_auth):
                other = self.inc_elsewhere(answer, inc_auth)
                rc, out, err = self.umc(web.host, "-u", USER, "-p", PASSWORD, self.mirror,
                                        "VELTO_FOR_LINUX")
                self.assertEqual((rc, err), (1, (
                    "error: cannot download 'incremental_update': authorization failed: '%s' "
                    "asks for credentials, which go only to the server '%s'\n"
                    % (other.host, web.host)).encode()))
                self.assertIn(b"downloading inc module... authorization failed\n",
                              without_progress(out))


def tcp_connects(trace):
    """The connect() lines of an strace of socket and connect calls whose
    socket is a TCP one (the resolver's UDP probes left out)."""
    stream = {}
    calls = []
    for line in trace.splitlines():
        m = re.match(r"(\d+) +socket\(.*\) = (\d+)$", line)
        if m:
            stream[m.groups()] = "SOCK_STREAM" in line
            continue
        m = re.match(r"(\d+) +connect\((\d+),", line)
        if m and stream.get(m.groups()):
            calls.append(line)
    return calls


class DeadFirstAddress(MirrorNet):
    """In a private network namespace, a name whose first address (IPv6)
    drops every connection attempt and whose second (IPv4) serves: the run
    goes on to the second address a moment later, keeps to it for the rest
    of the run, and never waits out a time-out."""

    HOSTS = "::1 two.test\n127.0.0.1 two.test\n"

    def test_dead_first_address_costs_well_under_a_second(self):
        with netns.private_network(self, self.HOSTS):
            web = self.nginx()
            hole = netns.BlackHole("::1", web.port)
            self.addCleanup(hole.close)
            self.assertTrue(hole.swallows(), "the first address still answers")
            server = "two.test:%d" % web.port
            defaults = self.env()
            del defaults["VELTOUMC_TIMEOUT"]
            for name, env in (("defaults", defaults),
                              ("short time limits", self.env(VELTOUMC_TIMEOUT="4",
                                                             VELTOUMC_DEADLINE="4"))):
                with self.subTest(name):
                    shutil.rmtree(self.mirror)
                    os.makedirs(self.mirror)
                    start = time.monotonic()
                    self.full_run(server, env=env)
                    self.assertLess(time.monotonic() - start, 5.0)
            if shutil.which("strace"):
                self.dead_address_tried_once(server, defaults)

    def dead_address_tried_once(self, server, env):
        """The four requests of a run (index and three packages) try the
        dead address once between them."""
        shutil.rmtree(self.mirror)
        os.makedirs(self.mirror)
        trace = self.path("trace")
        # LeakSanitizer cannot run under ptrace.
        env = dict(env, ASAN_OPTIONS=(env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        rc, _, err = run(["strace", "-f", "-qq", "-e", "trace=socket,connect", "-o", trace,
                          prog("veltoumc"), "-t", "-s", server, "-u", USER, "-p", PASSWORD,
                          self.mirror, "VELTO_FOR_LINUX"], env=env)
        self.assertEqual((rc, err), (0, b""))
        calls = tcp_connects(read(trace).decode(errors="replace"))
        self.assertEqual(sum('inet_pton(AF_INET6, "::1"' in c for c in calls), 1, calls)
        self.assertEqual(sum('inet_addr("127.0.0.1")' in c for c in calls), 4, calls)
        self.assertEqual(read(os.path.join(self.mirror, "linux_en.nup")),
                         read(os.path.join(self.www, PACKAGES["linux"][0])))


class RepliesAsServersSendThem(MirrorNet):
    """Whole runs against a scripted server whose replies are the vendor's
    bytes framed as real servers frame them: the mirror gets exactly the
    packages, and the index it writes names their true sizes."""

    def bodies(self):
        """The index and the three packages, in the order a run asks."""
        return [self.index] + [read(os.path.join(self.www, PACKAGES[k][0]))
                               for k in ("base", "inc", "linux")]

    def scripted(self, answer, tls=None):
        srv = ScriptedServer([[["recv"]] + answer(body.decode("latin-1"))
                              for body in self.bodies()], tls=tls)
        self.addCleanup(srv.stop)
        return srv.start()

    def test_length_interim_replies_and_bytes_beyond(self):
        continue_ = "HTTP/1.1 100 Continue\r\n\r\n"
        cases = [
            ("bytes after the announced length",
             lambda b: [["send", "HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s%s"
                         % (len(b), b, "\0" * 7000)]]),
            ("an interim reply first",
             lambda b: [["send", continue_ + "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(b), b)]]),
            ("the length's name in lower case",
             lambda b: [["send", "HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%sjunk"
                         % (len(b), b)]]),
        ]
        for name, answer in cases:
            with self.subTest(name):
                shutil.rmtree(self.mirror)
                os.makedirs(self.mirror)
                srv = self.scripted(answer)
                self.full_run(srv.host)
                written = read(os.path.join(self.mirror, "admin.ver"))
                for key in ("base", "inc", "linux"):
                    self.assertIn(b"filesize=%d\n" % self.sizes[key], written)

    def test_https_server_without_close_notify(self):
        # Python's ssl server ends each connection without close_notify:
        # with the length announced the run takes every file whole...
        srv = self.scripted(lambda b: [["send", "HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                                        % (len(b), b)]], tls=self.good)
        self.full_run("https://" + srv.host, "--cacert", self.ca.pem, shown=srv.host)
        # ...without it, the end of the stream cannot tell a whole index
        # from a cut one.
        srv = self.scripted(lambda b: [["send", "HTTP/1.0 200 OK\r\n\r\n" + b]], tls=self.good)
        shutil.rmtree(self.mirror)
        os.makedirs(self.mirror)
        self.failed_index("https://" + srv.host,
                          b"error: error downloading: TLS connection closed without close_notify, "
                          b"the reply may be cut\n", "--cacert", self.ca.pem, shown=srv.host)

    def test_index_replies_that_are_no_index(self):
        # Each used to pass for an empty offer: "local copy has been up to date".
        cases = [
            ("HTTP/1.0 204 No Content\r\n\r\n", b"error: error downloading: status 204 (no "
                                                 b"content)\n"),
            ("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-9/99\r\n"
             "Content-Length: 10\r\n\r\n[base]\r\nve",
             b"error: error downloading: status 206 (a part of the file, no range was asked "
             b"for)\n"),
            ("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\0",
             b"error: error downloading: the body comes encoded (Content-Encoding: gzip), which "
             b"is not taken\n"),
            ("HTTP/1.0 401 Unauthorized\r\n\r\n",
             b"error: authorization failed: the index is fetched without credentials\n"),
        ]
        for answer, err in cases:
            with self.subTest(answer.split("\r\n")[0]):
                srv = ScriptedServer([[["recv"], ["send", answer]]])
                self.addCleanup(srv.stop)
                srv.start()
                self.failed_index(srv.host, err, "-u", USER, "-p", PASSWORD)


class DeadlineAndBounds(MirrorNet):
    def scripted(self, *connections):
        srv = ScriptedServer(list(connections))
        self.addCleanup(srv.stop)
        return srv.start()

    def test_trickling_and_endless_index_end_at_the_deadline(self):
        trickle = [["recv"], ["send", "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n"]]
        trickle += [["sleep", 0.2], ["send", "["]] * 40
        endless = [["recv"], ["send", "HTTP/1.0 200 OK\r\n"]]
        endless += [["sleep", 0.2], ["send", "X-Again: 1\r\n"]] * 40
        for name, steps in (("trickling", trickle), ("endless header", endless)):
            with self.subTest(name):
                srv = self.scripted(steps)
                start = time.monotonic()
                self.failed_index(srv.host,
                                  b"error: error downloading: not done within the deadline\n",
                                  env=self.env(VELTOUMC_DEADLINE="1"))
                self.assertLess(time.monotonic() - start, 5.0)

    def test_oversize_replies_leave_nothing_in_tmpdir(self):
        srv = self.scripted(
            [["recv"], ["send", "HTTP/1.0 200 OK\r\nX-Long: " + "v" * 10000 + "\r\n\r\n"]],
            [["recv"], ["send", "HTTP/1.0 200 OK\r\n\r\n" + "[" * ((16 << 20) + 1)]],
            [["recv"], ["send", "HTTP/1.0 200 OK\r\n" + "X: 1\r\n" * 1000 + "\r\n"]])
        self.failed_index(srv.host, b"error: unrecognized reply from server: a header line "
                                    b"longer than 4095 bytes\n")
        self.failed_index(srv.host, b"error: error downloading: the reply is longer than "
                                    b"16777216 bytes\n")
        self.failed_index(srv.host, b"error: unrecognized reply from server: more than 100 "
                                    b"header lines\n")
        write(os.path.join(self.www, "upd_info", "admin.ver"), b"[" * ((16 << 20) + 1))
        web = self.nginx()
        self.failed_index(web.host, b"error: error downloading: the reply announces 16777217 "
                                    b"bytes, more than the 16777216 taken\n")

    def test_messages_name_the_cause(self):
        cases = [
            (NO_SUCH_HOST, b"error: host not found: '%s'\n" % NO_SUCH_HOST.encode(), None),
            ("127.0.0.1:99999", b"error: malformed url: invalid port in '127.0.0.1:99999'\n",
             None),
            ("[::1", b"error: malformed url: malformed address '[::1'\n", None),
            ("ftp://127.0.0.1/dir", b"error: malformed url: unsupported scheme in "
                                    b"'ftp://127.0.0.1/dir'\n", "ftp:"),
        ]
        for server, err, shown in cases:
            with self.subTest(server):
                self.failed_index(server, err, shown=shown)
        srv = self.scripted([["recv"], ["send", "HTTP/1.0 302 Found\r\nLocation: "
                                                "http://mirror.example/upd_info/admin.ver\r\n\r\n"]])
        self.failed_index(srv.host, b"error: object not found: redirect to "
                                    b"'http://mirror.example/upd_info/admin.ver' not followed\n")
        # A package URL of another scheme: its download line says what it
        # always said, the cause goes to standard error.
        web = self.nginx()
        self.write_index(base_url="ftp://127.0.0.1/mod_base.nup")
        rc, out, err = self.umc(web.host, "-u", USER, "-p", PASSWORD, self.mirror)
        self.assertEqual((rc, err), (1, b"error: cannot download 'base_module': malformed url: "
                                        b"unsupported scheme in 'ftp://127.0.0.1/mod_base.nup'\n"
                                        + INC_WITHOUT_BASE))
        self.assertIn(b"downloading base module... malformed url\n", without_progress(out))


class TemporaryFiles(MirrorNet):
    def test_signal_removes_the_files_of_the_run(self):
        web = self.nginx()
        stall = ScriptedServer([[["recv"], ["send", "HTTP/1.0 200 OK\r\n\r\nNUP"], ["sleep", 20]]])
        self.addCleanup(stall.stop)
        stall.start()
        self.write_index(base_url="http://%s/mod_base.nup" % stall.host)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                if sig != signal.SIGTERM:
                    stall.stop()
                    stall = ScriptedServer([[["recv"], ["send", "HTTP/1.0 200 OK\r\n\r\nNUP"],
                                             ["sleep", 20]]])
                    self.addCleanup(stall.stop)
                    stall.start()
                    self.write_index(base_url="http://%s/mod_base.nup" % stall.host)
                p = subprocess.Popen([prog("veltoumc"), "-t", "-s", web.host, self.mirror],
                                     env=self.env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                name = "veltoumc%d_base.tmp" % p.pid
                end = time.monotonic() + 10
                while time.monotonic() < end and os.listdir(self.tmpdir) != [name]:
                    time.sleep(0.02)
                self.assertEqual(os.listdir(self.tmpdir), [name])
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=10), -sig)
                self.assertEqual(os.listdir(self.tmpdir), [])
                self.assertEqual(os.listdir(self.mirror), [])

    def test_leftovers_of_killed_runs_are_removed(self):
        web = self.nginx()
        child = subprocess.Popen(["true"])
        child.wait()
        dead = child.pid
        left = ["veltoumc%d.tmp" % dead, "veltoumc%d_base.tmp" % dead,
                "veltoumc%d_nup004.tmp.Xy12ab" % dead, "veltoumc%d_inc.tmp.minisig" % dead]
        kept = ["veltoumc%d_base.tmp" % os.getpid(), "veltoumc%d_x.tmp" % dead, "other.tmp"]
        for n in left + kept:
            write(os.path.join(self.tmpdir, n), b"x")
        rc, _, _ = self.umc(web.host, "-q")
        self.assertEqual(rc, 0)
        self.assertEqual(sorted(os.listdir(self.tmpdir)), sorted(kept))


if __name__ == "__main__":
    unittest.main()
