// The reply side of the download client. The header is read a byte at a
// time (so nothing beyond its blank line is consumed); the body goes
// straight into the local file in large blocks.
#include "http_reply.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_result.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "netconn.h"
#include "numparse.h"
#include "progress.h"
#include "timeouts.h"

namespace {

const char kFormType[] = "application/x-unknown";

enum { kLineSize = 4096, kShownLocation = 200 };

// Body blocks: far larger than a header line, so a fast transfer costs few
// receive calls and writes. The progress still moves by kProgressStep bytes.
char body_block[256 * 1024];
// One progress update per this many body bytes, as a transfer received in
// blocks of this size shows it.
const ssize_t kProgressStep = 4096;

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

int get_status_result(int32_t status) {
    if (status >= 300 && status <= 399) return kDownloadNotFound;
    if (status >= 400 && status <= 499) {
        if (status == 401 || status == 403) return kDownloadAuthFailed;
        if (status == 404) return kDownloadNotFound;
        return kDownloadError;
    }
    if (status >= 500) return kDownloadServerError;
    return kDownloadOk;  // below 300, 1xx included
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

// The rest of the header of a redirect, read into line (size bytes): its
// Location is named as the cause of r. Returns r; c is closed.
int refuse_redirect(t_conn *c, int r, char *line, int size, t_dl_cause *cause) {
    for (int lines = 0; lines < kMaxHeaderLines; lines++) {
        if (reply_line(c, line, size) != 1 || !line[0]) break;
        if (strncasecmp(line, "Location:", 9) != 0) continue;
        char shown[kShownLocation + 1];
        const char *v = skip_space(line + 9);
        size_t n = 0;
        for (; v[n] && n < kShownLocation; n++)
            shown[n] = static_cast<unsigned char>(v[n]) < 0x20 || v[n] == 0x7f ? '?' : v[n];
        shown[n] = 0;
        cause_set(cause, r, "redirect to '%s%s' not followed", shown, v[n] ? "..." : "");
        break;
    }
    conn_drain_close(c);
    return r;
}

// The status line in line by the rules of the operation. Returns kDownloadOk, or
// a result code with c closed.
int check_status(t_conn *c, bool form, char *line, int size, t_dl_cause *cause) {
    int32_t status = 0;
    if (!parse_status_line(line, &status)) {
        conn_drain_close(c);
        return kDownloadBadReply;
    }
    int r = form ? (status >= 200 && status <= 299 ? kDownloadOk : kDownloadError)
                 : get_status_result(status);
    if (r != kDownloadOk && status >= 300 && status <= 399)
        return refuse_redirect(c, r, line, size, cause);
    if (r != kDownloadOk) conn_drain_close(c);
    return r;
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

}  // namespace

int reply_line(t_conn *c, char *line, int size) {
    if (!conn_gets(c, line, size)) return 0;
    size_t n = strlen(line);
    if (n == static_cast<size_t>(size) - 1 && line[n - 1] != '\n') return -1;
    strip_crlf(line);
    return 1;
}

int parse_status_line(const char *line, int32_t *status) {
    if (strncmp(line, "HTTP/", 5) != 0 || !line[5] || line[6] != '.' || !line[7]) return 0;
    const char *p = skip_space(line + 8);
    return parse_int32(p, status, nullptr);
}

int read_header(t_conn *c, const t_transfer *transfer, t_reply *reply, t_dl_cause *cause) {
    bool form = transfer->form;
    char line[kLineSize];
    bool first = true;
    for (int lines = 0;; lines++) {
        int got = reply_line(c, line, sizeof line);
        if (got == 0) {
            if (c->state == kConnEnded && !first) break;  // header over
            // Before the status line a close, a reset or a time-out all mean
            // no reply came; after it a failed or timed-out receive ends the
            // transfer as a download error.
            int r = first ? kDownloadBadReply : kDownloadError;
            note_deadline(c, cause, r);
            conn_close(c);
            return r;
        }
        // A reply that does not keep within the line buffer or the line
        // count is not read on: it may be endless.
        if (got < 0 || (lines > kMaxHeaderLines && line[0])) {
            if (got < 0)
                cause_set(cause, kDownloadBadReply, "a header line longer than %d bytes",
                          static_cast<int>(sizeof line) - 1);
            else
                cause_set(cause, kDownloadBadReply, "more than %d header lines", kMaxHeaderLines);
            conn_close(c);
            return kDownloadBadReply;
        }
        if (first) {
            first = false;
            int r = check_status(c, form, line, sizeof line, cause);
            if (r != kDownloadOk) return r;
        }
        if (form) {
            if (wrong_content_type(line)) {
                conn_drain_close(c);
                return kDownloadAuthFailed;
            }
        } else {
            int32_t v = 0;
            if (header_number(line, "Content-Length:", &v)) reply->announced = v;
        }
        long long len = header_length(line);
        if (len >= 0) reply->length = len;
        if (!line[0]) break;
    }
    if (reply->length > transfer->max_body) {
        cause_set(cause, kDownloadError, "the reply announces %lld bytes, more than the %lld taken",
                  reply->length, transfer->max_body);
        conn_close(c);
        return kDownloadError;
    }
    return kDownloadOk;
}

int read_body(t_conn *c, const char *file, const t_transfer *transfer, const t_reply *reply,
              t_dl_cause *cause) {
    // The progress shows the announced length of a GET; a GET body must
    // reach it. The form's length serves only the deadline.
    int32_t total = transfer->form ? -1 : reply->announced;
    long long max_body = transfer->max_body;
    int32_t expect = total;
    long long length = reply->length;
    UniqueFd fd(open_body_file(file));
    // The table has no code of its own for an unwritable local file. The
    // body is not wanted: the connection is closed, not drained.
    if (!fd.valid()) {
        conn_close(c);
        return kDownloadError;
    }
    long long count = 0;
    int result = kDownloadOk;
    for (;;) {
        c->deadline =
            deadline_for(transfer->timeouts, transfer->start, length > count ? length : count);
        ssize_t n = conn_recv(c, body_block, sizeof body_block);
        if (n == kConnEnded) break;
        // A failed or timed-out receive is never taken as data.
        if (n < 0) {
            result = kDownloadError;
            note_deadline(c, cause, result);
            break;
        }
        if (count + n > max_body) {
            result = kDownloadError;
            cause_set(cause, result, "the reply is longer than %lld bytes", max_body);
            break;
        }
        if (write_all(fd.get(), body_block, static_cast<size_t>(n)) != 0) {
            result = kDownloadError;
            break;
        }
        for (ssize_t off = 0; off < n; off += kProgressStep) {
            count += n - off < kProgressStep ? n - off : kProgressStep;
            download_update_callback(count > INT_MAX ? INT_MAX : static_cast<int>(count), total);
        }
    }
    download_update_callback(-1, -1);
    conn_close(c);
    if (fd.reset() != 0) result = kDownloadError;
    // A body that ends before its announced length is a broken transfer.
    if (result == kDownloadOk && expect >= 0 && count < expect) result = kDownloadError;
    if (result != kDownloadOk) unlink(file);
    return result;
}

char *sockgets(char *buf, int size, int sock) {
    t_conn c;
    conn_init(&c, timeouts_from_env().idle_ms, 0);
    c.fd = sock;
    return conn_gets(&c, buf, size);
}

void shutdown_socket(int sock) {
    t_conn c;
    conn_init(&c, timeouts_from_env().idle_ms, 0);
    c.fd = sock;
    conn_drain_close(&c);
}
