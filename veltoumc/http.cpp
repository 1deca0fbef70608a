// The HTTP/1.0 client of veltoumc. One call fetches one file over one fresh
// connection: the request is formatted whole, sent, the reply header is read
// a byte at a time (so nothing beyond its blank line is consumed) and the
// body is written straight into the local file.
#include "http.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "numparse.h"
#include "settings.h"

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

int last_len;  // characters of progress text now standing on the line

const char base64tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hextable[] = "0123456789ABCDEF";

const char kUserAgent[] = "VELTO Live Update";
const char kFormPath[] = "/cgi-bin/download.cgi";
const char kFormType[] = "application/x-unknown";
const char kDefaultPort[] = "80";

enum { kCredBufSize = 512, kFormBufSize = 512, kDiscardBlock = 512 };
// One progress update per this many body bytes, as a transfer received in
// blocks of this size shows it.
const ssize_t kProgressStep = 4096;

// What ended the last receive that brought no data.
enum { kStreamEnded = 0, kRecvFailed = -1, kRecvTimedOut = -2 };
int last_recv_state = kStreamEnded;

// The idle time-out in milliseconds for poll(), -1 for none.
int read_idle_timeout_ms() {
    int32_t secs = kDefaultTimeoutSeconds;
    const char *env = getenv("VELTOUMC_TIMEOUT");
    if (env && *env) {
        const char *end = nullptr;
        int32_t v = 0;
        // Digits only; anything else keeps the default.
        if (env[0] >= '0' && env[0] <= '9' && parse_int32(env, &v, &end) && *end == 0 && v >= 0)
            secs = v;
    }
    if (secs == 0) return -1;
    if (secs > INT_MAX / 1000) return INT_MAX;
    return secs * 1000;
}

// The same, with the environment read once: it is asked before every
// receive, each byte of a reply header included.
int idle_timeout_ms() {
    static const int ms = read_idle_timeout_ms();
    return ms;
}

// Wait until sock is ready for `events`. Returns 1 when ready, 0 on time-out,
// -1 on failure.
int wait_ready(int sock, short events, int timeout_ms) {
    struct pollfd p = {sock, events, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// One receive after waiting at most the idle time-out. Returns the byte
// count, kStreamEnded at the end of the stream, kRecvFailed or kRecvTimedOut.
ssize_t recv_idle(int sock, void *buf, size_t len) {
    int w = wait_ready(sock, POLLIN, idle_timeout_ms());
    if (w == 0) return kRecvTimedOut;
    if (w < 0) return kRecvFailed;
    for (;;) {
        ssize_t n = recv(sock, buf, len, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return kRecvFailed;
    }
}

// Connect with the idle time-out. Returns 0 or -1.
int connect_idle(int sock, const struct sockaddr *sa, socklen_t sa_len) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = connect(sock, sa, sa_len);
    if (r < 0) {
        if (errno != EINPROGRESS) return -1;
        if (wait_ready(sock, POLLOUT, idle_timeout_ms()) != 1) return -1;
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err != 0) return -1;
    }
    return fcntl(sock, F_SETFL, flags) < 0 ? -1 : 0;
}

// A host text "name:port" (port 1-65535, digits only) names its port; any
// other text is a host name for port 80. Fills name and port; returns
// nothing.
void split_host_port(const char *host, char *name, size_t name_size, char *port, size_t port_size) {
    strcpymax(name, host, static_cast<int>(name_size));
    strcpymax(port, kDefaultPort, static_cast<int>(port_size));
    const char *colon = strrchr(host, ':');
    if (!colon || colon == host) return;
    const char *digits = colon + 1;
    size_t n = strlen(digits);
    if (n < 1 || n > 5 || strspn(digits, "0123456789") != n) return;
    uint32_t v = 0;
    if (!parse_number32(digits, &v, nullptr) || v < 1 || v > 65535) return;
    size_t name_len = static_cast<size_t>(colon - host);
    if (name_len >= name_size) return;
    memcpy(name, host, name_len);
    name[name_len] = 0;
    snprintf(port, port_size, "%u", static_cast<unsigned>(v));
}

// Control characters in a text that goes into the request line or the Host
// header would let it end the line early and add lines of its own.
bool has_control_chars(const char *s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
    return false;
}

// Make the socket, resolve, connect and send the request in `buffer`.
// Returns kDluOk with *out the connected socket, or a result code.
int connect_and_send(const char *host, int *out) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return kDluNoSocket;
    UniqueFd guard(sock);

    char name[1024];
    char port[8];
    split_host_port(host, name, sizeof name, port, sizeof port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, port, &hints, &res) != 0 || !res) return kDluHostNotFound;
    int c = connect_idle(sock, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (c != 0) return kDluCannotConnect;

    // A failed send is not detected here: it shows as a missing or short
    // reply. MSG_NOSIGNAL keeps a peer that already closed from killing
    // the program with SIGPIPE.
    size_t len = strlen(buffer);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(sock, buffer + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    *out = guard.release();
    return kDluOk;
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

// Read the reply header. Returns kDluOk (with *announced the last
// Content-Length, GET only) or a result code; on a code the socket is
// closed.
int read_header(int sock, bool form, int32_t *announced) {
    bool first = true;
    for (;;) {
        if (!sockgets(buffer, sizeof buffer, sock)) {
            if (last_recv_state == kStreamEnded && !first) return kDluOk;  // header over
            close(sock);
            // Before the status line a close, a reset or a time-out all mean
            // no reply came; after it a failed or timed-out receive ends the
            // transfer as a download error.
            return first ? kDluBadReply : kDluDownloadError;
        }
        strip_crlf(buffer);
        if (first) {
            first = false;
            int32_t status = 0;
            if (!parse_status_line(buffer, &status)) {
                shutdown_socket(sock);
                return kDluBadReply;
            }
            int r = form ? (status >= 200 && status <= 299 ? kDluOk : kDluDownloadError)
                         : get_status_result(status);
            if (r != kDluOk) {
                shutdown_socket(sock);
                return r;
            }
        }
        if (form) {
            if (wrong_content_type(buffer)) {
                shutdown_socket(sock);
                return kDluAuthFailed;
            }
        } else {
            int32_t v = 0;
            if (header_number(buffer, "Content-Length:", &v)) *announced = v;
        }
        if (!buffer[0]) return kDluOk;
    }
}

// Open the local file only now that the header is accepted: created with
// mode 0644, or emptied. A symbolic link or a file with further hard links
// at that name is refused, so a planted name in a shared directory cannot
// redirect the write. Returns the descriptor or -1.
int open_body_file(const char *file) {
    UniqueFd fd(open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return -1;
    if (ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
}

// Receive the body into file. total is the announced length for the
// progress display (-1: unknown); expect, when not negative, the length the
// body must reach. Returns a result code; on any code but kDluOk the file is
// removed. Closes the socket.
int read_body(int sock, const char *file, int32_t total, int32_t expect) {
    UniqueFd sock_guard(sock);
    UniqueFd fd(open_body_file(file));
    // The table has no code of its own for an unwritable local file. The
    // body is not wanted: the connection is closed, not drained.
    if (!fd.valid()) return kDluDownloadError;
    int64_t count = 0;
    int result = kDluOk;
    for (;;) {
        ssize_t n = recv_idle(sock, body_block, sizeof body_block);
        if (n == kStreamEnded) break;
        // A failed or timed-out receive is never taken as data.
        if (n < 0 || write_all(fd.get(), body_block, static_cast<size_t>(n)) != 0) {
            result = kDluDownloadError;
            break;
        }
        for (ssize_t off = 0; off < n; off += kProgressStep) {
            count += n - off < kProgressStep ? n - off : kProgressStep;
            download_update_callback(count > INT_MAX ? INT_MAX : static_cast<int>(count), total);
        }
    }
    download_update_callback(-1, -1);
    if (fd.reset() != 0) result = kDluDownloadError;
    // A body that ends before its announced length is a broken transfer.
    if (result == kDluOk && expect >= 0 && count < expect) result = kDluDownloadError;
    if (result != kDluOk) unlink(file);
    return result;
}

}  // namespace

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
    if (size < 1) return nullptr;
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = recv_idle(sock, &c, 1);
        if (r == 1) {
            buf[n++] = c;
            if (c == '\n') break;
            continue;
        }
        last_recv_state = static_cast<int>(r);
        // A failure or time-out loses the line: it is never taken as data.
        if (r < 0 || n == 0) return nullptr;
        break;
    }
    buf[n] = 0;
    return buf;
}

void shutdown_socket(int sock) {
    shutdown(sock, SHUT_WR);
    char discard[kDiscardBlock];
    while (recv_idle(sock, discard, sizeof discard) > 0) {
    }
    close(sock);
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
    fflush(stdout);
}

int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file) {
    if (has_control_chars(host) || has_control_chars(path)) return kDluMalformedUrl;
    int32_t announced = -1;
    bool auth = false;
    char cred[kCredBufSize];
    if (user && *user) {
        char joined[1024];
        int jl = snprintf(joined, sizeof joined, "%s:%s", user, password ? password : "");
        unsigned out_len = 0;
        // Joined texts over 378 bytes do not fit the credential buffer: the
        // request then goes without Authorization.
        if (jl >= 0 && static_cast<size_t>(jl) < sizeof joined &&
            encode_base64(reinterpret_cast<unsigned char *>(joined), static_cast<unsigned>(jl),
                          cred, sizeof cred, &out_len) == 0)
            auth = true;
        memset(joined, 0, sizeof joined);
    }
    int n;
    if (auth)
        n = snprintf(buffer, sizeof buffer,
                     "GET %s HTTP/1.0\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "Authorization: Basic %s\r\nConnection: close\r\n\r\n",
                     path, kUserAgent, host, cred);
    else
        n = snprintf(buffer, sizeof buffer,
                     "GET %s HTTP/1.0\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "Connection: close\r\n\r\n",
                     path, kUserAgent, host);
    memset(cred, 0, sizeof cred);
    // A request cut to the buffer would ask for something else.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return kDluDownloadError;

    int sock = -1;
    int r = connect_and_send(host, &sock);
    if (r != kDluOk) return r;
    r = read_header(sock, false, &announced);
    if (r != kDluOk) return r;
    return read_body(sock, file, announced, announced);
}

int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file) {
    if (!user) user = "";
    if (!password) password = "";
    if (has_control_chars(host) || has_control_chars(dir) || has_control_chars(name))
        return kDluMalformedUrl;
    int n = snprintf(buffer, sizeof buffer, "file=%s%s&dir=%s&username=%s&password=%s&B1=Download",
                     dir, name, dir, user, password);
    // A form that does not fit its buffers is refused rather than cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return kDluDownloadError;
    char form[kFormBufSize];
    size_t fl = 0;
    for (const char *p = buffer; *p; p++) {
        bool esc = *p == ' ' || *p == '/';
        if (fl + (esc ? 3 : 1) > sizeof form - 1) {
            memset(buffer, 0, sizeof buffer);
            memset(form, 0, sizeof form);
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
    n = snprintf(buffer, sizeof buffer,
                 "POST %s?%s%s HTTP/1.0\r\nAccept: */*\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: %s\r\n"
                 "Host: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                 kFormPath, dir, name, kUserAgent, host, static_cast<int>(fl), form);
    memset(form, 0, sizeof form);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return kDluDownloadError;

    int sock = -1;
    int r = connect_and_send(host, &sock);
    if (r != kDluOk) return r;
    int32_t unused = -1;
    r = read_header(sock, true, &unused);
    if (r != kDluOk) return r;
    return read_body(sock, file, -1, -1);
}
