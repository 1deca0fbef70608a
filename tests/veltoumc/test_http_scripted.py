"""The HTTP client against a scripted server on 127.0.0.1: exact request
bytes, status and header rules, broken and stalled replies, the progress
display. Each case is data: the server's steps, the call, the expected
result, request and stored file."""
import base64
import os
import unittest

from netns import BlackHole
from scripted_http import ScriptedServer
from vtest import TempDirTest, prog, run

OK, SOCKET, NOHOST, NOCONN, BADREPLY, DLERR, NOTFOUND, AUTH, SRVERR, BADURL = (
    0, 2, 3, 4, 5, 6, 7, 8, 9, 10)

UA = "User-Agent: VELTO Live Update\r\n"


def get_req(path, host, auth=None):
    return ("GET %s HTTP/1.0\r\nAccept: */*\r\n%sHost: %s\r\n%sConnection: close\r\n\r\n" % (
        path, UA, host, "Authorization: Basic %s\r\n" % auth if auth else "")).encode()


def form_req(query, host, body):
    return ("POST /cgi-bin/download.cgi?%s HTTP/1.0\r\nAccept: */*\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n%sHost: %s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (
                query, UA, host, len(body), body)).encode()


def reply(status_line, headers=(), body=""):
    return ["send", status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + body]


BODY = "".join(chr(i % 256) for i in range(3000))
OK200 = reply("HTTP/1.0 200 OK", ["Content-Length: 3000"], BODY)

# name, call, server steps, expected result, expected request (or None),
# expected stored file (None: no file may exist). In calls and requests
# "{host}" stands for the server's "127.0.0.1:PORT".
GET_CASES = [
    ("plain", ("get", "/upd_info/admin.ver", "", ""), [["recv"], OK200], OK,
     get_req("/upd_info/admin.ver", "{host}"), BODY),
    ("basic auth", ("get", "/a b/f.nup", "bob", "s3cret"), [["recv"], OK200], OK,
     get_req("/a b/f.nup", "{host}", auth="Ym9iOnMzY3JldA=="), BODY),
    ("joined credentials of 378 bytes still sent", ("get", "/f", "u" * 200, "p" * 177),
     [["recv"], OK200], OK,
     get_req("/f", "{host}", auth=base64.b64encode(b"u" * 200 + b":" + b"p" * 177).decode()),
     BODY),
    ("joined credentials over 378 bytes go without", ("get", "/f", "u" * 200, "p" * 178),
     [["recv"], OK200], OK, get_req("/f", "{host}"), BODY),
    ("status 100 accepted", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.1 100 Continue", [], "xyz")], OK, None, "xyz"),
    ("302 is not followed", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 302 Found", ["Location: /g"], "moved")], NOTFOUND, None, None),
    ("401", ("get", "/f", "bob", "x"), [["recv"], reply("HTTP/1.0 401 No", [], "no")],
     AUTH, None, None),
    ("403", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 403 No")], AUTH, None, None),
    ("404", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 404 Not Found", [], "gone")],
     NOTFOUND, None, None),
    ("410", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 410 Gone")], DLERR, None, None),
    ("503", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 503 Busy")], SRVERR, None, None),
    ("first line no status line", ("get", "/f", "", ""),
     [["recv"], ["send", "<html>hello</html>\r\n\r\n"]], BADREPLY, None, None),
    ("status line without a number", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 OK\r\n\r\n"]], BADREPLY, None, None),
    ("close before any byte", ("get", "/f", "", ""), [["recv"]], BADREPLY, None, None),
    ("reset before any byte", ("get", "/f", "", ""), [["recv"], ["reset"]], BADREPLY, None, None),
    ("lower-case content-length is not the length", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-length: 99999"], "abc")], OK, None, "abc"),
    ("later Content-Length wins", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 9999", "Content-Length: 3"], "abc")],
     OK, None, "abc"),
    ("body shorter than announced", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 100"], "x" * 50)], DLERR, None, None),
    ("body longer than announced is kept whole", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 2"], "abcd")], OK, None, "abcd"),
    ("Content-Length 0 with a body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 0"], "abcd")], OK, None, "abcd"),
    ("header cut before its blank line", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 200 OK\r\nServer: x\r\n"]], OK, None, ""),
    ("reset during the body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", [], "x" * 100), ["sleep", 0.2], ["reset"]],
     DLERR, None, None),
    ("stall before the status line", ("get", "/f", "", ""), [["recv"], ["sleep", 3]],
     BADREPLY, None, None),
    ("stall in the header", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 200 OK\r\n"], ["sleep", 3]], DLERR, None, None),
    ("stall in the body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", [], "x" * 100), ["sleep", 3]], DLERR, None, None),
    ("CR LF in the path is refused", ("get", "/f\r\nX-Evil: 1", "", ""), [], BADURL, None, None),
]

FORM_BODY = "file=pkg%2Fa%20b.nup&dir=pkg%2F&username=bob&password=pw&B1=Download"
FORM_CASES = [
    ("form example", ("form", "pkg/", "a b.nup", "bob", "pw"),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Type: application/x-unknown"], BODY)], OK,
     form_req("pkg/a b.nup", "{host}", FORM_BODY), BODY),
    ("form at the root, empty fields", ("form", "", "a b.nup", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", [], "abc")], OK,
     form_req("a b.nup", "{host}", "file=a%20b.nup&dir=&username=&password=&B1=Download"),
     "abc"),
    ("form keeps & = % + as they are", ("form", "d/", "n.nup", "a&b", "p=%+"),
     [["recv"], reply("HTTP/1.0 200 OK", [], "abc")], OK,
     form_req("d/n.nup", "{host}",
              "file=d%2Fn.nup&dir=d%2F&username=a&b&password=p=%+&B1=Download"), "abc"),
    ("form answered with another content type", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Type: text/html"], "<html>login</html>")],
     AUTH, None, None),
    ("form content type with a parameter", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Type: application/x-unknown; q=1"], "a")],
     AUTH, None, None),
    ("form lower-case content-type is ignored", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-type: text/html"], "abc")], OK, None, "abc"),
    ("form 302", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 302 Found")], DLERR, None, None),
    ("form 100", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.1 100 Continue")], DLERR, None, None),
    ("form 404", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 404 Not Found")], DLERR, None, None),
    ("form of 511 encoded characters is sent", ("form", "d/", "f.nup", "bob", "/" * 151),
     [["recv"], reply("HTTP/1.0 200 OK", [], "abc")], OK,
     form_req("d/f.nup", "{host}",
              "file=d%2Ff.nup&dir=d%2F&username=bob&password=" + "%2F" * 151 + "&B1=Download"),
     "abc"),
    ("form over 511 encoded characters is refused", ("form", "d/", "f.nup", "bob", "/" * 152),
     [], DLERR, None, None),
]


class DownloadCases(TempDirTest):
    def call(self, host, call, env=None):
        out = self.path("out.bin")
        mode = call[0]
        if mode == "get":
            args = [prog("veltoumc_dl"), "-q", "get", host, call[1], call[2], call[3], out]
        else:
            args = [prog("veltoumc_dl"), "-q", "form", call[1], call[2], host, call[3], call[4],
                    out]
        e = dict(os.environ, VELTOUMC_TIMEOUT="1")
        e.update(env or {})
        rc, so, se = run(args, env=e, timeout=60)
        return rc, so, se, out

    def run_cases(self, cases):
        for name, call, steps, want_rc, want_req, want_file in cases:
            with self.subTest(name):
                srv = ScriptedServer([steps] if steps else [])
                self.addCleanup(srv.stop)
                srv.start()
                rc, so, se, out = self.call(srv.host, call)
                srv.stop()
                self.assertEqual(rc, want_rc)
                self.assertEqual(so, b"")
                self.assertEqual(se, b"")
                if want_req is not None:
                    reqs = srv.requests()
                    self.assertEqual(len(reqs), 1)
                    self.assertEqual(reqs[0], want_req.replace(b"{host}", srv.host.encode()))
                if steps == []:
                    self.assertEqual(srv.requests(), [])  # refused before connecting
                if want_file is None:
                    self.assertFalse(os.path.exists(out), "a file was left behind")
                else:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), want_file.encode("latin-1"))
                if os.path.exists(out):
                    os.unlink(out)

    def test_get(self):
        self.run_cases(GET_CASES)

    def test_form(self):
        self.run_cases(FORM_CASES)

    def test_existing_file_untouched_by_refusal(self):
        with ScriptedServer([[["recv"], reply("HTTP/1.0 404 Not Found")]]) as srv:
            out = self.path("out.bin")
            with open(out, "wb") as f:
                f.write(b"old")
            rc, _, _ = run([prog("veltoumc_dl"), "-q", "get", srv.host, "/f", "", "", out])
        self.assertEqual(rc, NOTFOUND)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_existing_file_replaced_and_links_refused(self):
        out = self.path("out.bin")
        with open(out, "wb") as f:
            f.write(b"a much longer old content")
        with ScriptedServer([[["recv"], reply("HTTP/1.0 200 OK", [], "new")]] * 2) as srv:
            rc, _, _ = run([prog("veltoumc_dl"), "-q", "get", srv.host, "/f", "", "", out])
            self.assertEqual(rc, OK)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"new")
            # A symbolic link planted at the name is not written through.
            victim = self.path("victim")
            with open(victim, "wb") as f:
                f.write(b"keep")
            link = self.path("link.tmp")
            os.symlink(victim, link)
            rc, _, _ = run([prog("veltoumc_dl"), "-q", "get", srv.host, "/f", "", "", link])
            self.assertEqual(rc, DLERR)
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"keep")

    def test_connect_refused_timed_out_and_host_port(self):
        def why(host):
            rc, _, se = run([prog("veltoumc_dl"), "-q", "--why", "get", host, "/f", "", "",
                             self.path("out.bin")], env=dict(os.environ, VELTOUMC_TIMEOUT="1"))
            self.assertFalse(os.path.exists(self.path("out.bin")))
            return rc, se
        srv = ScriptedServer([])
        srv.start()
        port = srv.port
        srv.stop()  # nothing listens there any more
        self.assertEqual(why("127.0.0.1:%d" % port), (NOCONN, (
            "why: cannot connect to host '127.0.0.1:%d': Connection refused\n" % port).encode()))
        # A listener whose queue is full drops the connection attempt: the
        # idle time-out (1 second here) ends it.
        hole = BlackHole("127.0.0.1")
        self.addCleanup(hole.close)
        host = "127.0.0.1:%d" % hole.port
        self.assertEqual(why(host), (NOCONN, (
            "why: cannot connect to host '%s': Connection timed out\n" % host).encode()))
        # "localhost:PORT" resolves the name and uses the port; the Host
        # header carries the text as given.
        with ScriptedServer([[["recv"], reply("HTTP/1.0 200 OK", [], "abc")]]) as srv:
            rc, _, _, out = self.call("localhost:%d" % srv.port, ("get", "/f", "", ""))
        self.assertEqual(rc, OK)
        self.assertEqual(srv.requests(), [get_req("/f", "localhost:%d" % srv.port)])


class Progress(TempDirTest):
    """The progress display as it reaches a pipe."""

    def fetch(self, headers, blocks, quiet=False):
        steps = [["recv"], ["send", "HTTP/1.0 200 OK\r\n" +
                            "".join(h + "\r\n" for h in headers) + "\r\n"]]
        for b in blocks:
            steps += [["sleep", 0.3], ["send", "x" * b]]
        with ScriptedServer([steps]) as srv:
            args = [prog("veltoumc_dl")] + (["-q"] if quiet else []) + [
                "get", srv.host, "/f", "", "", self.path("out")]
            rc, so, se = run(args)
        self.assertEqual(rc, OK)
        self.assertEqual(os.path.getsize(self.path("out")), sum(blocks))
        return so

    def test_announced_length(self):
        # The display moves by 4096 bytes however the body arrives: sent
        # block by block or all at once, it reads the same.
        for blocks in ([4096, 4096, 1808], [10000]):
            with self.subTest(blocks=blocks):
                so = self.fetch(["Content-Length: 10000"], blocks)
                self.assertEqual(so, b"4k / 9k (40%)" + b"\b" * 13 + b"8k / 9k (81%)" +
                                 b"\b" * 13 + b"9k / 9k (100%)" + b"\b" * 14)

    def test_unknown_length(self):
        want = b"4k\b\b8k\b\b9k\b\b"
        self.assertEqual(self.fetch([], [4096, 4096, 1808]), want)
        self.assertEqual(self.fetch(["content-length: 10000"], [4096, 4096, 1808]), want)
        self.assertEqual(self.fetch(["Content-Length: 0"], [4096, 4096, 1808]), want)

    def test_quiet(self):
        self.assertEqual(self.fetch(["Content-Length: 5904"], [4096, 1808], quiet=True), b"")


if __name__ == "__main__":
    unittest.main()
