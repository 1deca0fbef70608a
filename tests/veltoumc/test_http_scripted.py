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
IDLE = "nothing received within the idle time-out (1 s)"
CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n"

# name, call, server steps, expected result, expected request (or None),
# expected stored file (None: no file may exist), and for a failure what
# the client names as its cause (None: the result's text, whatever follows).
# In calls and requests "{host}" stands for the server's "127.0.0.1:PORT".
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
    ("an interim 100 is passed over", ("get", "/f", "", ""),
     [["recv"], ["send", CONTINUE], reply("HTTP/1.1 200 OK", ["Content-Length: 3"], "xyz")],
     OK, None, "xyz"),
    ("interim replies with header fields of their own", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.1 103 Early Hints", ["Link: </s.css>", "Content-Length: 99"]),
      ["send", CONTINUE], reply("HTTP/1.1 200 OK", [], "abc")], OK, None, "abc"),
    ("20 interim replies are passed over", ("get", "/f", "", ""),
     [["recv"], ["send", CONTINUE * 20], reply("HTTP/1.0 200 OK", [], "abc")], OK, None, "abc"),
    ("an endless run of interim replies", ("get", "/f", "", ""),
     [["recv"], ["send", CONTINUE * 21], reply("HTTP/1.0 200 OK", [], "abc")], BADREPLY, None,
     None, "unrecognized reply from server: more than 20 interim (1xx) replies"),
    ("a close after an interim reply", ("get", "/f", "", ""), [["recv"], ["send", CONTINUE]],
     BADREPLY, None, None,
     "unrecognized reply from server: connection closed without a final reply"),
    ("status 101", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.1 101 Switching Protocols", ["Upgrade: h2c"], "abc")], BADREPLY,
     None, None, "unrecognized reply from server: status 101, a switch of protocols nobody "
                 "asked for"),
    ("302 is not followed", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 302 Found", ["Location: /g"], "moved")], NOTFOUND, None, None,
     "object not found: redirect to '/g' not followed"),
    ("401", ("get", "/f", "bob", "x"), [["recv"], reply("HTTP/1.0 401 No", [], "no")],
     AUTH, None, None, "authorization failed"),
    ("403", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 403 No")], AUTH, None, None),
    ("404", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 404 Not Found", [], "gone")],
     NOTFOUND, None, None, "object not found"),
    ("407 from the server itself", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 407 Proxy Authentication Required")], DLERR, None, None,
     "error downloading"),
    ("410", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 410 Gone")], DLERR, None, None),
    ("503", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 503 Busy")], SRVERR, None, None),
    ("204 brings no file", ("get", "/f", "", ""), [["recv"], reply("HTTP/1.0 204 No Content")],
     DLERR, None, None, "error downloading: status 204 (no content)"),
    ("206 brings a part of it", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 206 Partial Content",
                      ["Content-Range: bytes 0-2/10", "Content-Length: 3"], "abc")],
     DLERR, None, None,
     "error downloading: status 206 (a part of the file, no range was asked for)"),
    ("an encoded body is refused", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-encoding: gzip"], "\x1f\x8b\x08")], DLERR,
     None, None, "error downloading: the body comes encoded (Content-Encoding: gzip), which is "
                 "not taken"),
    ("a chunked body is refused", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], "3\r\nabc\r\n0\r\n\r\n")],
     DLERR, None, None, "error downloading: the body comes encoded (Transfer-Encoding: chunked), "
                        "which is not taken"),
    ("identity is no encoding", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Encoding: identity"], "abc")], OK, None,
     "abc"),
    ("first line no status line", ("get", "/f", "", ""),
     [["recv"], ["send", "<html>hello</html>\r\n\r\n"]], BADREPLY, None, None),
    ("status line without a number", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 OK\r\n\r\n"]], BADREPLY, None, None),
    ("close before any byte", ("get", "/f", "", ""), [["recv"]], BADREPLY, None, None,
     "unrecognized reply from server: connection closed without a reply"),
    ("reset before any byte", ("get", "/f", "", ""), [["recv"], ["reset"]], BADREPLY, None, None,
     "unrecognized reply from server: Connection reset by peer"),
    ("the length's name in any case", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-length: 3"], "abcdef")], OK, None, "abc"),
    ("later Content-Length wins", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 9999", "Content-Length: 3"], "abc")],
     OK, None, "abc"),
    ("body shorter than announced", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 100"], "x" * 50)], DLERR, None, None,
     "error downloading: connection closed after 50 of 100 bytes"),
    ("a lower-case length is a length too", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["CONTENT-LENGTH: 99999"], "abc")], DLERR, None, None,
     "error downloading: connection closed after 3 of 99999 bytes"),
    ("bytes after the announced length are not part of the file", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 2"], "abcd")], OK, None, "ab"),
    ("Content-Length 0 with a body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Length: 0"], "abcd")], OK, None, ""),
    ("header cut before its blank line", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 200 OK\r\nServer: x\r\n"]], OK, None, ""),
    ("reset during the body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", [], "x" * 100), ["sleep", 0.2], ["reset"]],
     DLERR, None, None, "error downloading: Connection reset by peer"),
    ("stall before the status line", ("get", "/f", "", ""), [["recv"], ["sleep", 3]],
     BADREPLY, None, None, "unrecognized reply from server: " + IDLE),
    ("stall in the header", ("get", "/f", "", ""),
     [["recv"], ["send", "HTTP/1.0 200 OK\r\n"], ["sleep", 3]], DLERR, None, None,
     "error downloading: " + IDLE),
    ("stall in the body", ("get", "/f", "", ""),
     [["recv"], reply("HTTP/1.0 200 OK", [], "x" * 100), ["sleep", 3]], DLERR, None, None,
     "error downloading: " + IDLE),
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
     AUTH, None, None, "authorization failed"),
    ("form content type with a parameter", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Type: application/x-unknown; q=1"], "a")],
     AUTH, None, None),
    ("form lower-case content-type is ignored", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-type: text/html"], "abc")], OK, None, "abc"),
    ("form body as long as the reply says", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["Content-Type: application/x-unknown",
                                          "Content-Length: 3"], "abcdef")], OK, None, "abc"),
    ("form body shorter than announced", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 200 OK", ["content-length: 10"], "abc")], DLERR, None, None,
     "error downloading: connection closed after 3 of 10 bytes"),
    ("form 302", ("form", "", "f.nup", "bob", "x"),
     [["recv"], reply("HTTP/1.0 302 Found")], DLERR, None, None),
    ("form 100, then its reply", ("form", "", "f.nup", "bob", "x"),
     [["recv"], ["send", CONTINUE], reply("HTTP/1.1 200 OK", [], "abc")], OK, None, "abc"),
    ("form 100 alone", ("form", "", "f.nup", "bob", "x"), [["recv"], ["send", CONTINUE]],
     BADREPLY, None, None,
     "unrecognized reply from server: connection closed without a final reply"),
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

TEXT = {SOCKET: "cannot create socket", NOHOST: "host not found", NOCONN: "cannot connect to host",
        BADREPLY: "unrecognized reply from server", DLERR: "error downloading",
        NOTFOUND: "object not found", AUTH: "authorization failed", SRVERR: "server error",
        BADURL: "malformed url"}


class DownloadCases(TempDirTest):
    def call(self, host, call, env=None):
        out = self.path("out.bin")
        mode = call[0]
        if mode == "get":
            args = [prog("veltoumc_dl"), "-q", "--why", "get", host, call[1], call[2], call[3],
                    out]
        else:
            args = [prog("veltoumc_dl"), "-q", "--why", "form", call[1], call[2], host, call[3],
                    call[4], out]
        e = dict(os.environ, VELTOUMC_TIMEOUT="1")
        e.update(env or {})
        rc, so, se = run(args, env=e, timeout=60)
        return rc, so, se, out

    def run_cases(self, cases):
        for name, call, steps, want_rc, want_req, want_file, *why in cases:
            with self.subTest(name):
                srv = ScriptedServer([steps] if steps else [])
                self.addCleanup(srv.stop)
                srv.start()
                rc, so, se, out = self.call(srv.host, call)
                srv.stop()
                self.assertEqual(rc, want_rc)
                self.assertEqual(so, b"")
                if rc == OK:
                    self.assertEqual(se, b"")
                elif why:
                    self.assertEqual(se, b"why: %s\n" % why[0].encode())
                else:
                    self.assertTrue(se.startswith(b"why: %s" % TEXT[rc].encode()), se)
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


WHOLE = "abcdefghijklmnopqrstuvwxyz0123"  # the file, 30 bytes; 10 of them kept from before
NEWER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$"
DATE = "Mon, 14 Dec 2026 10:00:00 GMT"


def range_req(have, validator, host="{host}"):
    return get_req("/f", host)[:-len("Connection: close\r\n\r\n")] + (
        "Range: bytes=%d-\r\nIf-Range: %s\r\nConnection: close\r\n\r\n" % (
            have, validator)).encode()


def part(first, last, whole, body, validator='ETag: "v1"', length=None):
    return reply("HTTP/1.1 206 Partial Content",
                 ["Content-Range: bytes %d-%d/%d" % (first, last, whole), validator,
                  "Content-Length: %d" % (length if length is not None else len(body))], body)


def full(body, validator='ETag: "v2"', length=None):
    return reply("HTTP/1.1 200 OK", [validator, "Content-Length: %d" % (
        length if length is not None else len(body))], body)


# name, bytes kept and their validator, one list of steps per connection,
# result, requests, the file after it, what the client tells: "resumed=N
# in_file=N got=VALIDATOR restarted=WHY". The file holds WHOLE[:have] at
# the start; the index gives the file's length as 30.
RESUME_CASES = [
    ("a 206 of the rest continues the file", 10, '"v1"',
     [[["recv"], part(10, 29, 30, WHOLE[10:])]], OK, [range_req(10, '"v1"')], WHOLE,
     'resumed=10 in_file=30 got="v1" restarted='),
    ("Last-Modified stands in for a missing or weak ETag", 10, DATE,
     [[["recv"], part(10, 29, 30, WHOLE[10:], 'ETag: W/"weak"\r\nLast-Modified: ' + DATE)]],
     OK, [range_req(10, DATE)], WHOLE, "resumed=10 in_file=30 got=%s restarted=" % DATE),
    ("a 200 replaces the file", 10, '"v1"', [[["recv"], full(NEWER)]], OK,
     [range_req(10, '"v1"')], NEWER,
     'resumed=0 in_file=30 got="v2" restarted=status 200, the whole file'),
    ("a 206 of another range starts over", 10, '"v1"',
     [[["recv"], part(0, 29, 30, WHOLE)], [["recv"], full(WHOLE, 'ETag: "v1"')]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], WHOLE,
     'resumed=0 in_file=30 got="v1" restarted=status 206, a part of another range'),
    ("a 206 that does not reach the end starts over", 10, '"v1"',
     [[["recv"], part(10, 19, 30, WHOLE[10:20])], [["recv"], full(NEWER)]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], NEWER,
     'resumed=0 in_file=30 got="v2" restarted=status 206, a part of another range'),
    ("a 206 of a file of another length starts over", 10, '"v1"',
     [[["recv"], part(10, 39, 40, "x" * 30)], [["recv"], full(NEWER)]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], NEWER,
     'resumed=0 in_file=30 got="v2" restarted=status 206, a part of a file of another length'),
    ("a 206 whose validator changed starts over", 10, '"v1"',
     [[["recv"], part(10, 29, 30, NEWER[10:], 'ETag: "v2"')], [["recv"], full(NEWER)]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], NEWER,
     'resumed=0 in_file=30 got="v2" restarted=status 206, a part of a file that changed'),
    ("a 206 without a validator starts over", 10, '"v1"',
     [[["recv"], part(10, 29, 30, WHOLE[10:], "Server: x")], [["recv"], full(WHOLE)]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], WHOLE,
     'resumed=0 in_file=30 got="v2" restarted=status 206, a part of a file that changed'),
    ("416 starts over", 10, '"v1"',
     [[["recv"], reply("HTTP/1.1 416 Range Not Satisfiable")], [["recv"], full(NEWER)]], OK,
     [range_req(10, '"v1"'), get_req("/f", "{host}")], NEWER,
     'resumed=0 in_file=30 got="v2" restarted=status 416, no such range'),
    ("a resumed body that breaks keeps what came", 10, '"v1"',
     [[["recv"], part(10, 29, 30, WHOLE[10:15], length=20)]], DLERR, [range_req(10, '"v1"')],
     WHOLE[:15], 'resumed=10 in_file=15 got="v1" restarted=',
     "error downloading: connection closed after 15 of 30 bytes"),
    ("a whole body that breaks keeps what came", 0, "",
     [[["recv"], full(WHOLE[:12], length=30)]], DLERR, [get_req("/f", "{host}")], WHOLE[:12],
     'resumed=0 in_file=12 got="v2" restarted=',
     "error downloading: connection closed after 12 of 30 bytes"),
    ("bytes without a validator cannot be continued", 0, "",
     [[["recv"], full(WHOLE[:12], 'ETag: W/"weak"', length=30)]], DLERR,
     [get_req("/f", "{host}")], WHOLE[:12], "resumed=0 in_file=12 got= restarted="),
    ("a refusal leaves the file as it was", 10, '"v1"',
     [[["recv"], reply("HTTP/1.0 503 Busy")]], SRVERR, [range_req(10, '"v1"')], WHOLE[:10],
     'resumed=0 in_file=10 got="v1" restarted='),
    ("no range is asked for without a validator", 10, "",
     [[["recv"], full(WHOLE)]], OK, [get_req("/f", "{host}")], WHOLE,
     'resumed=0 in_file=30 got="v2" restarted='),
]


class ResumeCases(TempDirTest):
    """A GET that continues the bytes a broken download kept."""

    def test_cases(self):
        for name, have, validator, script, want_rc, want_reqs, want_file, told, *why in \
                RESUME_CASES:
            with self.subTest(name):
                out = self.path("part")
                with open(out, "wb") as f:
                    f.write(WHOLE[:have].encode())
                with ScriptedServer(script) as srv:
                    rc, so, se = run([prog("veltoumc_dl"), "-q", "--why", "--resume", str(have),
                                      validator, "30", "get", srv.host, "/f", "", "", out],
                                     env=dict(os.environ, VELTOUMC_TIMEOUT="5"), timeout=60)
                host = srv.host.encode()
                self.assertEqual(rc, want_rc, se)
                self.assertEqual(so, b"")
                lines = se.decode().splitlines()
                self.assertEqual(lines[-1], "resume: " + told)
                if why:
                    self.assertEqual(lines[0], "why: " + why[0])
                self.assertEqual(srv.requests(), [r.replace(b"{host}", host) for r in want_reqs])
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), want_file.encode())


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
        # A length whose name is not written "Content-Length:" still ends
        # the body, but the display shows no total, as before.
        self.assertEqual(self.fetch(["content-length: 10000"], [4096, 4096, 1808]), want)

    def test_quiet(self):
        self.assertEqual(self.fetch(["Content-Length: 5904"], [4096, 1808], quiet=True), b"")


if __name__ == "__main__":
    unittest.main()
