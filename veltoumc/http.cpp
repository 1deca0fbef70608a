// The HTTP/1.0 client of veltoumc. One call fetches one file over one fresh
// connection: the request is formatted whole, sent, the reply header is read
// a byte at a time (so nothing beyond its blank line is consumed) and the
// body is written straight into the local file. The connection is plain TCP
// or TLS (common/netconn, common/tls), to the server or through a proxy; on
// the direct plain path the bytes on the wire are those of the bare client.
#include "http.h"

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "hostport.h"
#include "netconn.h"
#include "numparse.h"
#include "proxy.h"
#include "settings.h"
#include "tls.h"

const char *const dlu_result_txt[kDluResults] = {
    "ok",
    "reserved",
    "cannot create socket",
    "host not found",
    "cannot connect to host",
    "unrecognized reply from server",
    "error downloading",
    "object not found",
    "authorization failed",
    "server error",
    "malformed url",
    "TLS connection failed",
    "certificate not trusted",
    "certificate does not match host",
};

const char *dlu_result_text(int r) {
    return dlu_result_txt[r >= 0 && r < kDluResults ? r : kDluDownloadError];
}

namespace {

// The request text and each header line.
char buffer[4096];
// Body blocks: far larger than a header line, so a fast transfer costs few
// receive calls and writes. The progress still moves by kProgressStep bytes.
char body_block[256 * 1024];

int last_len;             // characters of progress text now standing on the line
long long last_flush_ms;  // when the progress last flushed standard output
bool flushed_once;

// The last failure's text with its cause, for the result cause_result.
char cause[768];
int cause_result = -1;

const char base64tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hextable[] = "0123456789ABCDEF";

const char kUserAgent[] = "VELTO Live Update";
const char kFormPath[] = "/cgi-bin/download.cgi";
const char kFormType[] = "application/x-unknown";
const char kHttpPort[] = "80";
const char kHttpsPort[] = "443";

enum { kCredBufSize = 512, kFormBufSize = 512, kProxyCredSize = 1024 };
enum { kMaxHeaderLines = 100, kFlushEveryMs = 100, kShownLocation = 200 };
// One progress update per this many body bytes, as a transfer received in
// blocks of this size shows it.
const ssize_t kProgressStep = 4096;

// A number of seconds from the environment variable var: digits only,
// anything else keeps def.
int32_t env_seconds(const char *var, int32_t def) {
    const char *env = getenv(var);
    if (env && *env) {
        const char *end = nullptr;
        int32_t v = 0;
        if (env[0] >= '0' && env[0] <= '9' && parse_int32(env, &v, &end) && *end == 0 && v >= 0)
            return v;
    }
    return def;
}

// The idle time-out in milliseconds for poll(), -1 for none; the
// environment is read once.
int idle_timeout_ms() {
    static const int ms = [] {
        int32_t secs = env_seconds("VELTOUMC_TIMEOUT", kDefaultTimeoutSeconds);
        if (secs == 0) return -1;
        return secs > INT_MAX / 1000 ? INT_MAX : secs * 1000;
    }();
    return ms;
}

// The deadline's fixed part in milliseconds, 0 for none.
long long deadline_base_ms() {
    static const long long ms =
        static_cast<long long>(env_seconds("VELTOUMC_DEADLINE", kDefaultDeadlineSeconds)) * 1000;
    return ms;
}

// The deadline of a download begun at start whose body is `bytes` long, 0
// for none.
long long deadline_for(long long start, long long bytes) {
    if (deadline_base_ms() == 0) return 0;
    return start + deadline_base_ms() + bytes * 1000 / kDeadlineFloorRate;
}

// Control characters in a text that goes into the request line or the Host
// header would let it end the line early and add lines of its own.
bool has_control_chars(const char *s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
    return false;
}

// A wait that ended because the deadline had come gets that as its cause.
void note_deadline(const t_conn *c, int r) {
    if (c->deadline_hit) dlu_set_cause(r, "not done within the deadline");
}

// Base64 of "user:password" into out (out_size bytes). Returns false when
// it does not fit (out is then empty).
bool encode_credentials(const char *user, const char *password, char *out, unsigned out_size) {
    char joined[1024];
    int jl = snprintf(joined, sizeof joined, "%s:%s", user, password ? password : "");
    unsigned out_len = 0;
    bool ok = jl >= 0 && static_cast<size_t>(jl) < sizeof joined &&
              encode_base64(reinterpret_cast<unsigned char *>(joined), static_cast<unsigned>(jl),
                            out, out_size, &out_len) == 0;
    memset(joined, 0, sizeof joined);
    if (!ok && out_size) out[0] = 0;
    return ok;
}

// How one request goes: to the target directly, or through a proxy.
struct t_route {
    int tls;
    const char *host;  // the target's host text, as given
    char name[1024];   // the target's name or address, without brackets
    char port[8];
    bool via_proxy;
    t_proxy proxy;
    char proxy_auth[kProxyCredSize];  // base64 of the proxy's credentials, or empty
};

void wipe_route(t_route *r) {
    wipe_proxy(&r->proxy);
    memset(r->proxy_auth, 0, sizeof r->proxy_auth);
}

// Fill route for target: its name and port, and the proxy the settings or
// the environment name for it. Returns kDluOk or a result code (with its
// cause; a proxy setting is never shown, it may hold a password).
int plan_route(const t_http_target *target, t_route *route) {
    memset(route, 0, sizeof *route);
    route->tls = target->scheme == kSchemeHttps;
    route->host = target->host;
    int h = split_host_port(target->host, route->tls ? kHttpsPort : kHttpPort, route->name,
                            sizeof route->name, route->port, sizeof route->port);
    if (h == kHostBadPort) {
        dlu_set_cause(kDluMalformedUrl, "invalid port in '%s'", target->host);
        return kDluMalformedUrl;
    }
    if (h != kHostOk) {
        dlu_set_cause(kDluMalformedUrl, "malformed address '%s'", target->host);
        return kDluMalformedUrl;
    }
    if (setup.noproxy) return kDluOk;
    const char *url = setup.proxy[0] ? setup.proxy : proxy_from_env(route->tls);
    if (!url || no_proxy_match(no_proxy_from_env(), route->name)) return kDluOk;
    int p = parse_proxy_url(url, &route->proxy);
    if (p != kProxyOk) {
        dlu_set_cause(kDluMalformedUrl, "unusable proxy setting (%s)",
                      p == kProxyBadScheme ? "only http:// proxies are supported"
                      : p == kProxyBadPort ? "invalid port"
                                           : "malformed host");
        return kDluMalformedUrl;
    }
    route->via_proxy = true;
    if (route->proxy.user[0] && !encode_credentials(route->proxy.user, route->proxy.password,
                                                    route->proxy_auth, sizeof route->proxy_auth)) {
        wipe_route(route);
        dlu_set_cause(kDluMalformedUrl, "unusable proxy setting (credentials too long)");
        return kDluMalformedUrl;
    }
    // Only the encoded form is needed from here on.
    memset(route->proxy.user, 0, sizeof route->proxy.user);
    memset(route->proxy.password, 0, sizeof route->proxy.password);
    return kDluOk;
}

// The Proxy-Authorization line of route into line (size bytes), or empty.
// It belongs to what the proxy itself reads: the CONNECT (tunnel) or a
// plain request; a request sent through a tunnel goes on to the server.
void proxy_auth_line(const t_route *route, bool tunnel, char *line, size_t size) {
    line[0] = 0;
    if (route->via_proxy && route->proxy_auth[0] && (tunnel || !route->tls))
        snprintf(line, size, "Proxy-Authorization: Basic %s\r\n", route->proxy_auth);
}

// The start of the request target: "http://HOST" for a plain request
// through a proxy (absolute form), else empty.
void origin_prefix(const t_route *route, char *out, size_t size) {
    out[0] = 0;
    if (route->via_proxy && !route->tls) snprintf(out, size, "http://%s", route->host);
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The first character at p that is not white space.
const char *skip_space(const char *p) {
    while (is_space(*p))
        p++;
    return p;
}

// Does line begin with key and then (after optional white space) a
// decimal number? Stores it in *v.
bool header_number(const char *line, const char *key, int32_t *v) {
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0) return false;
    const char *p = skip_space(line + n);
    return parse_int32(p, v, nullptr) != 0;
}

// The status of a first line "HTTP/x.y nnn": returns 1 and sets *status,
// or 0 when the line is no status line.
int parse_status_line(const char *line, int32_t *status) {
    if (strncmp(line, "HTTP/", 5) != 0 || !line[5] || line[6] != '.' || !line[7]) return 0;
    const char *p = skip_space(line + 8);
    return parse_int32(p, status, nullptr);
}

int get_status_result(int32_t status) {
    if (status >= 300 && status <= 399) return kDluNotFound;
    if (status >= 400 && status <= 499) {
        if (status == 401 || status == 403) return kDluAuthFailed;
        if (status == 404) return kDluNotFound;
        return kDluDownloadError;
    }
    if (status >= 500) return kDluServerError;
    return kDluOk;  // below 300, 1xx included
}

// Is the line a "Content-Type:" header whose first word is not the one the
// download form must answer with?
bool wrong_content_type(const char *line) {
    static const char key[] = "Content-Type:";
    if (strncmp(line, key, sizeof key - 1) != 0) return false;
    const char *p = skip_space(line + sizeof key - 1);
    if (!*p) return false;  // no word: the header does not count
    const char *e = p;
    while (*e && !is_space(*e))
        e++;
    size_t n = static_cast<size_t>(e - p);
    return n != sizeof kFormType - 1 || memcmp(p, kFormType, n) != 0;
}

// Read one reply line into line (size bytes) and remove its line end.
// Returns 1, 0 when the stream ended or a receive failed (see c->state), or
// -1 when the line does not fit.
int reply_line(t_conn *c, char *line, int size) {
    if (!conn_gets(c, line, size)) return 0;
    size_t n = strlen(line);
    if (n == static_cast<size_t>(size) - 1 && line[n - 1] != '\n') return -1;
    strip_crlf(line);
    return 1;
}

// Ask the proxy of route for a tunnel to the target and read its answer.
// Returns kDluOk with c carrying the tunnel, or a result code (c then
// closed).
int open_tunnel(const t_route *route, t_conn *c) {
    char line[4096];
    char auth[kProxyCredSize + 40];
    proxy_auth_line(route, true, auth, sizeof auth);
    const char *lb = strchr(route->name, ':') ? "[" : "";
    const char *rb = *lb ? "]" : "";
    int n =
        snprintf(line, sizeof line,
                 "CONNECT %s%s%s:%s HTTP/1.0\r\nHost: %s%s%s:%s\r\nUser-Agent: %s\r\n%s\r\n", lb,
                 route->name, rb, route->port, lb, route->name, rb, route->port, kUserAgent, auth);
    memset(auth, 0, sizeof auth);
    bool sent = n >= 0 && static_cast<size_t>(n) < sizeof line &&
                conn_send(c, line, static_cast<size_t>(n)) == 0;
    memset(line, 0, sizeof line);
    int32_t status = 0;
    int got = sent ? reply_line(c, line, sizeof line) : 0;
    int r = kDluOk;
    if (got <= 0 || !parse_status_line(line, &status)) {
        r = kDluBadReply;
        dlu_set_cause(r, "no tunnel reply from proxy '%s'", route->proxy.host);
        note_deadline(c, r);
    }
    for (int lines = 0; r == kDluOk; lines++) {
        got = reply_line(c, line, sizeof line);
        if (got == 1 && !line[0]) break;
        if (got <= 0 || lines >= kMaxHeaderLines) {
            r = kDluBadReply;
            dlu_set_cause(r, "broken tunnel reply from proxy '%s'", route->proxy.host);
            note_deadline(c, r);
        }
    }
    // 407 is the proxy's own status; some proxies answer wrong credentials
    // with 401.
    if (r == kDluOk && (status == 407 || status == 401)) {
        r = kDluAuthFailed;
        dlu_set_cause(r, "proxy '%s' %s", route->proxy.host,
                      route->proxy_auth[0] ? "refused the credentials" : "asks for credentials");
    } else if (r == kDluOk && (status < 200 || status > 299)) {
        r = kDluCannotConnect;
        dlu_set_cause(r, "proxy '%s' refused the tunnel (status %d)", route->proxy.host,
                      static_cast<int>(status));
    }
    if (r != kDluOk) conn_close(c);
    return r;
}

// Connect along route (and start TLS for https, through the tunnel when
// there is a proxy). Returns kDluOk with c connected, or a result code (c
// then closed).
int open_route(const t_route *route, t_conn *c) {
    const char *name = route->via_proxy ? route->proxy.name : route->name;
    const char *port = route->via_proxy ? route->proxy.port : route->port;
    int o = conn_open(c, name, port);
    if (o == kNetNoHost) {
        dlu_set_cause(kDluHostNotFound, route->via_proxy ? "proxy '%s'" : "'%s'", name);
        return kDluHostNotFound;
    }
    if (o == kNetNoSocket) return kDluNoSocket;
    if (o != kNetOk) {
        if (route->via_proxy) dlu_set_cause(kDluCannotConnect, "proxy '%s'", route->proxy.host);
        note_deadline(c, kDluCannotConnect);
        return kDluCannotConnect;
    }
    if (!route->tls) return kDluOk;
    if (route->via_proxy) {
        int r = open_tunnel(route, c);
        if (r != kDluOk) return r;
    }
    char why[256];
    int t = tls_start(c, route->name, setup.cacert, why, sizeof why);
    if (t == kTlsOk) return kDluOk;
    int r = t == kTlsUntrusted   ? kDluCertUntrusted
            : t == kTlsWrongHost ? kDluCertWrongHost
                                 : kDluTlsFailed;
    if (r == kDluCertWrongHost)
        dlu_set_cause(r, "'%s' (%s)", route->name, why);
    else
        dlu_set_cause(r, "%s", why);
    conn_close(c);
    return r;
}

// The "Content-Length:" of line as a 64-bit count (saturating), or -1 when
// the line is no such header.
long long header_length(const char *line) {
    static const char key[] = "Content-Length:";
    if (strncmp(line, key, sizeof key - 1) != 0) return -1;
    const char *p = skip_space(line + sizeof key - 1);
    if (*p < '0' || *p > '9') return -1;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*p - '0');
    return v;
}

// The rest of the header of a redirect: its Location is named as the cause
// of r. Returns r; c is closed.
int refuse_redirect(t_conn *c, int r) {
    for (int lines = 0; lines < kMaxHeaderLines; lines++) {
        if (reply_line(c, buffer, sizeof buffer) != 1 || !buffer[0]) break;
        if (strncasecmp(buffer, "Location:", 9) != 0) continue;
        char shown[kShownLocation + 1];
        const char *v = skip_space(buffer + 9);
        size_t n = 0;
        for (; v[n] && n < kShownLocation; n++)
            shown[n] = static_cast<unsigned char>(v[n]) < 0x20 || v[n] == 0x7f ? '?' : v[n];
        shown[n] = 0;
        dlu_set_cause(r, "redirect to '%s%s' not followed", shown, v[n] ? "..." : "");
        break;
    }
    conn_drain_close(c);
    return r;
}

// What a reply header told.
struct t_reply {
    int32_t announced;  // the last Content-Length (GET only), -1 when none
    long long length;   // the same as a 64-bit count, both operations
};

// Read the reply header. Returns kDluOk (with *reply filled) or a result
// code; on a code c is closed.
int read_header(t_conn *c, bool form, long long max_body, t_reply *reply) {
    bool first = true;
    for (int lines = 0;; lines++) {
        int got = reply_line(c, buffer, sizeof buffer);
        if (got == 0) {
            if (c->state == kConnEnded && !first) break;  // header over
            // Before the status line a close, a reset or a time-out all mean
            // no reply came; after it a failed or timed-out receive ends the
            // transfer as a download error.
            int r = first ? kDluBadReply : kDluDownloadError;
            note_deadline(c, r);
            conn_close(c);
            return r;
        }
        // A reply that does not keep within the line buffer or the line
        // count is not read on: it may be endless.
        if (got < 0 || (lines > kMaxHeaderLines && buffer[0])) {
            if (got < 0)
                dlu_set_cause(kDluBadReply, "a header line longer than %d bytes",
                              static_cast<int>(sizeof buffer) - 1);
            else
                dlu_set_cause(kDluBadReply, "more than %d header lines", kMaxHeaderLines);
            conn_close(c);
            return kDluBadReply;
        }
        if (first) {
            first = false;
            int32_t status = 0;
            if (!parse_status_line(buffer, &status)) {
                conn_drain_close(c);
                return kDluBadReply;
            }
            int r = form ? (status >= 200 && status <= 299 ? kDluOk : kDluDownloadError)
                         : get_status_result(status);
            if (r != kDluOk && status >= 300 && status <= 399) return refuse_redirect(c, r);
            if (r != kDluOk) {
                conn_drain_close(c);
                return r;
            }
        }
        if (form) {
            if (wrong_content_type(buffer)) {
                conn_drain_close(c);
                return kDluAuthFailed;
            }
        } else {
            int32_t v = 0;
            if (header_number(buffer, "Content-Length:", &v)) reply->announced = v;
        }
        long long len = header_length(buffer);
        if (len >= 0) reply->length = len;
        if (!buffer[0]) break;
    }
    if (reply->length > max_body) {
        dlu_set_cause(kDluDownloadError, "the reply announces %lld bytes, more than the %lld taken",
                      reply->length, max_body);
        conn_close(c);
        return kDluDownloadError;
    }
    return kDluOk;
}

// Open the local file only now that the header is accepted: created with
// mode 0644, or emptied. A symbolic link or a file with further hard links
// at that name is refused, so a planted name in a shared directory cannot
// redirect the write. A file that is already empty (the caller's fresh
// temporary file) is not truncated again: on some file systems that makes
// its close wait for the disk. Returns the descriptor or -1.
int open_body_file(const char *file) {
    UniqueFd fd(open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return -1;
    if (st.st_size != 0 && ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
}

// Receive the body into file. total is the announced length for the
// progress display (-1: unknown); expect, when not negative, the length the
// body must reach; length the announced length for the deadline (-1:
// none). Returns a result code; on any code but kDluOk the file is removed.
// Closes c.
int read_body(t_conn *c, const char *file, int32_t total, int32_t expect, long long length,
              long long max_body, long long start) {
    UniqueFd fd(open_body_file(file));
    // The table has no code of its own for an unwritable local file. The
    // body is not wanted: the connection is closed, not drained.
    if (!fd.valid()) {
        conn_close(c);
        return kDluDownloadError;
    }
    long long count = 0;
    int result = kDluOk;
    for (;;) {
        c->deadline = deadline_for(start, length > count ? length : count);
        ssize_t n = conn_recv(c, body_block, sizeof body_block);
        if (n == kConnEnded) break;
        // A failed or timed-out receive is never taken as data.
        if (n < 0) {
            result = kDluDownloadError;
            note_deadline(c, result);
            break;
        }
        if (count + n > max_body) {
            result = kDluDownloadError;
            dlu_set_cause(result, "the reply is longer than %lld bytes", max_body);
            break;
        }
        if (write_all(fd.get(), body_block, static_cast<size_t>(n)) != 0) {
            result = kDluDownloadError;
            break;
        }
        for (ssize_t off = 0; off < n; off += kProgressStep) {
            count += n - off < kProgressStep ? n - off : kProgressStep;
            download_update_callback(count > INT_MAX ? INT_MAX : static_cast<int>(count), total);
        }
    }
    download_update_callback(-1, -1);
    conn_close(c);
    if (fd.reset() != 0) result = kDluDownloadError;
    // A body that ends before its announced length is a broken transfer.
    if (result == kDluOk && expect >= 0 && count < expect) result = kDluDownloadError;
    if (result != kDluOk) unlink(file);
    return result;
}

// Connect along route, send the request in `buffer` and read the reply
// into file. Returns a result code.
int exchange(const t_route *route, bool form, long long max_body, const char *file) {
    long long start = monotonic_ms();
    t_conn c;
    conn_init(&c, idle_timeout_ms(), deadline_for(start, 0));
    int r = open_route(route, &c);
    if (r != kDluOk) return r;
    // A failed send is not detected here: it shows as a missing or short
    // reply.
    size_t len = strlen(buffer);
    conn_send(&c, buffer, len);
    memset(buffer, 0, len);  // it held the credentials
    t_reply reply = {-1, -1};
    r = read_header(&c, form, max_body, &reply);
    if (r != kDluOk) return r;
    if (form) return read_body(&c, file, -1, -1, reply.length, max_body, start);
    return read_body(&c, file, reply.announced, reply.announced, reply.length, max_body, start);
}

}  // namespace

void dlu_clear_cause(void) {
    cause[0] = 0;
    cause_result = -1;
}

void dlu_set_cause(int r, const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    snprintf(cause, sizeof cause, "%s: %s", dlu_result_text(r), what);
    cause_result = r;
}

const char *dlu_failure_text(int r) {
    return cause[0] && cause_result == r ? cause : dlu_result_text(r);
}

int encode_base64(const unsigned char *in, unsigned in_len, char *out, unsigned out_size,
                  unsigned *out_len) {
    if (!in || !out || !out_len) return -1;
    uint64_t L = 4 * ((static_cast<uint64_t>(in_len) + 2) / 3);
    if (out_size < L + 2 + L / 76) return -1;
    char *o = out;
    unsigned i = 0;
    for (; i + 2 < in_len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = base64tab[(v >> 18) & 63];
        *o++ = base64tab[(v >> 12) & 63];
        *o++ = base64tab[(v >> 6) & 63];
        *o++ = base64tab[v & 63];
    }
    if (i < in_len) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < in_len) v |= uint32_t{in[i + 1]} << 8;
        *o++ = base64tab[(v >> 18) & 63];
        *o++ = base64tab[(v >> 12) & 63];
        *o++ = i + 1 < in_len ? base64tab[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    *out_len = static_cast<unsigned>(L);
    return 0;
}

char *sockgets(char *buf, int size, int sock) {
    t_conn c;
    conn_init(&c, idle_timeout_ms(), 0);
    c.fd = sock;
    return conn_gets(&c, buf, size);
}

void shutdown_socket(int sock) {
    t_conn c;
    conn_init(&c, idle_timeout_ms(), 0);
    c.fd = sock;
    conn_drain_close(&c);
}

void download_update_callback(int done, int total) {
    char back[64];
    int room = static_cast<int>(sizeof back) - 1;
    int n = last_len < room ? last_len : room;
    memset(back, '\b', static_cast<size_t>(n));
    back[n] = 0;
    print_message("%s", back);
    if (done == -1) {
        last_len = 0;
    } else if (total == -1 || total == 0) {
        // A length of 0 gives no percentage: shown as unknown.
        last_len = print_message("%dk", done / 1024);
    } else {
        long long pct = static_cast<long long>(done) * 100 / total;
        last_len = print_message("%dk / %dk (%lld%%)", done / 1024, total / 1024, pct);
    }
    // The same bytes go out, but a fast transfer does not pay one write per
    // update: standard output is flushed at most every kFlushEveryMs, and
    // always when the display ends.
    long long now = monotonic_ms();
    if (done == -1 || !flushed_once || now - last_flush_ms >= kFlushEveryMs) {
        fflush(stdout);
        last_flush_ms = now;
        flushed_once = done != -1;
    }
}

int http_get(const t_http_target *target, const char *path, const char *user, const char *password,
             const char *file) {
    dlu_clear_cause();
    const char *host = target->host;
    if (has_control_chars(host) || has_control_chars(path)) return kDluMalformedUrl;
    t_route route;
    int r = plan_route(target, &route);
    if (r != kDluOk) return r;
    char cred[kCredBufSize];
    char auth[kCredBufSize + 32] = "";
    // Joined texts over 378 bytes do not fit the credential buffer: the
    // request then goes without Authorization.
    if (user && *user && encode_credentials(user, password, cred, sizeof cred))
        snprintf(auth, sizeof auth, "Authorization: Basic %s\r\n", cred);
    char proxy_auth[kProxyCredSize + 40];
    proxy_auth_line(&route, false, proxy_auth, sizeof proxy_auth);
    char origin[1100];
    origin_prefix(&route, origin, sizeof origin);
    int n = snprintf(buffer, sizeof buffer,
                     "GET %s%s HTTP/1.0\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "%s%sConnection: close\r\n\r\n",
                     origin, path, kUserAgent, host, auth, proxy_auth);
    memset(cred, 0, sizeof cred);
    memset(auth, 0, sizeof auth);
    memset(proxy_auth, 0, sizeof proxy_auth);
    // A request cut to the buffer would ask for something else.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) r = kDluDownloadError;
    if (r == kDluOk) r = exchange(&route, false, target->max_body, file);
    wipe_route(&route);
    return r;
}

int http_form(const t_http_target *target, const char *dir, const char *name, const char *user,
              const char *password, const char *file) {
    dlu_clear_cause();
    const char *host = target->host;
    if (!user) user = "";
    if (!password) password = "";
    if (has_control_chars(host) || has_control_chars(dir) || has_control_chars(name))
        return kDluMalformedUrl;
    t_route route;
    int r = plan_route(target, &route);
    if (r != kDluOk) return r;
    int n = snprintf(buffer, sizeof buffer, "file=%s%s&dir=%s&username=%s&password=%s&B1=Download",
                     dir, name, dir, user, password);
    // A form that does not fit its buffers is refused rather than cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        wipe_route(&route);
        return kDluDownloadError;
    }
    char form[kFormBufSize];
    size_t fl = 0;
    for (const char *p = buffer; *p; p++) {
        bool esc = *p == ' ' || *p == '/';
        if (fl + (esc ? 3 : 1) > sizeof form - 1) {
            memset(buffer, 0, sizeof buffer);
            memset(form, 0, sizeof form);
            wipe_route(&route);
            return kDluDownloadError;
        }
        if (esc) {
            unsigned char c = static_cast<unsigned char>(*p);
            form[fl++] = '%';
            form[fl++] = hextable[c >> 4];
            form[fl++] = hextable[c & 15];
        } else {
            form[fl++] = *p;
        }
    }
    form[fl] = 0;
    char proxy_auth[kProxyCredSize + 40];
    proxy_auth_line(&route, false, proxy_auth, sizeof proxy_auth);
    char origin[1100];
    origin_prefix(&route, origin, sizeof origin);
    n = snprintf(buffer, sizeof buffer,
                 "POST %s%s?%s%s HTTP/1.0\r\nAccept: */*\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: %s\r\n"
                 "Host: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n%s",
                 origin, kFormPath, dir, name, kUserAgent, host, static_cast<int>(fl), proxy_auth,
                 form);
    memset(form, 0, sizeof form);
    memset(proxy_auth, 0, sizeof proxy_auth);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) r = kDluDownloadError;
    if (r == kDluOk) r = exchange(&route, true, target->max_body, file);
    wipe_route(&route);
    return r;
}

int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file) {
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes};
    return http_get(&target, path, user, password, file);
}

int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file) {
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes};
    return http_form(&target, dir, name, user, password, file);
}
