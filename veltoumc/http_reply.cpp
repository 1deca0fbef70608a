// The reply side of the download client. The header is read a byte at a
// time (so nothing beyond its blank line is consumed); the body goes
// straight into the local file in large blocks, never beyond the length the
// reply announced.
#include "http_reply.h"

#include <errno.h>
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
#include "writeback.h"

namespace {

const char kFormType[] = "application/x-unknown";

enum { kLineSize = 4096, kShownValue = 200, kMaxInterimReplies = 20 };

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

// The value of the header field name (any case, as HTTP names fields) in
// line, white space before it skipped, or null when line is no such field.
const char *field_value(const char *line, const char *name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    return skip_space(line + n + 1);
}

// value, control characters shown as "?", cut to kShownValue characters
// with "..." after, into shown (kShownValue + 4 bytes).
void show_value(const char *value, char *shown) {
    size_t n = 0;
    for (; value[n] && n < kShownValue; n++)
        shown[n] = static_cast<unsigned char>(value[n]) < 0x20 || value[n] == 0x7f ? '?' : value[n];
    if (value[n])
        memcpy(shown + n, "...", 4);
    else
        shown[n] = 0;
}

int get_status_result(int32_t status) {
    if (status >= 300 && status <= 399) return kDownloadNotFound;
    if (status >= 400 && status <= 499) {
        if (status == 401 || status == 403) return kDownloadAuthFailed;
        if (status == 404) return kDownloadNotFound;
        return kDownloadError;
    }
    if (status >= 500) return kDownloadServerError;
    return kDownloadOk;  // below 300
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

// The decimal count at *p as a 64-bit number (saturating), *p moved past
// its digits. Returns it, or -1 when no digit stands there.
long long read_count(const char **p) {
    const char *q = *p;
    if (*q < '0' || *q > '9') return -1;
    long long v = 0;
    for (; *q >= '0' && *q <= '9'; q++)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*q - '0');
    *p = q;
    return v;
}

// The body length a Content-Length field of line gives, its name in any
// case, as a 64-bit count (saturating), or -1 when line is no such field.
long long header_length(const char *line) {
    const char *p = field_value(line, "Content-Length");
    return p ? read_count(&p) : -1;
}

// The range a "Content-Range: bytes FIRST-LAST/WHOLE" field of line names,
// into reply; one that does not read so leaves -1 in all three.
void note_range(const char *line, t_reply *reply) {
    const char *p = field_value(line, "Content-Range");
    if (!p) return;
    reply->range_first = reply->range_last = reply->range_whole = -1;
    if (strncasecmp(p, "bytes", 5) != 0) return;
    p = skip_space(p + 5);
    long long first = read_count(&p);
    if (first < 0 || *p++ != '-') return;
    long long last = read_count(&p);
    if (last < 0 || *p++ != '/') return;
    long long whole = read_count(&p);
    if (whole < 0 || *skip_space(p)) return;
    reply->range_first = first;
    reply->range_last = last;
    reply->range_whole = whole;
}

// The validators of the file a reply carries (ETag, Last-Modified), into
// reply, cut to their field.
void note_validator(const char *line, t_reply *reply) {
    const char *v = field_value(line, "ETag");
    if (v) snprintf(reply->etag, sizeof reply->etag, "%s", v);
    v = field_value(line, "Last-Modified");
    if (v) snprintf(reply->last_modified, sizeof reply->last_modified, "%s", v);
}

// An encoding that line names for the body (Content-Encoding or
// Transfer-Encoding other than identity) into reply, unless one was named
// before: the client stores bytes as they come and decodes none.
void note_encoding(const char *line, t_reply *reply) {
    static const char *const fields[] = {"Content-Encoding", "Transfer-Encoding"};
    for (const char *field : fields) {
        const char *v = field_value(line, field);
        if (!v || !*v || strcasecmp(v, "identity") == 0 || reply->encoding[0]) continue;
        snprintf(reply->encoding, sizeof reply->encoding, "%s: ", field);
        show_value(v, reply->encoding + strlen(reply->encoding));
    }
}

enum { kSkipDone = 1, kSkipEnded = 0, kSkipTooLong = -1 };

// Read the rest of a header into line (size bytes) and pass it over; for
// a redirect (redirect set), its Location is named as the cause of r.
// Returns kSkipDone at the blank line, kSkipEnded when the stream ended or
// failed first (see c->state), kSkipTooLong when a line or the line count
// passed its limit.
int skip_fields(t_conn *c, char *line, int size, int r, bool redirect, t_dl_cause *cause) {
    for (int lines = 0; lines < kMaxHeaderLines; lines++) {
        int got = reply_line(c, line, size);
        if (got != 1) return got == 0 ? kSkipEnded : kSkipTooLong;
        if (!line[0]) return kSkipDone;
        const char *v = redirect ? field_value(line, "Location") : nullptr;
        if (!v) continue;
        char shown[kShownValue + 4];
        show_value(v, shown);
        cause_set(cause, r, "redirect to '%s' not followed", shown);
        redirect = false;
    }
    return kSkipTooLong;
}

// Read the status line of the final reply into line (size bytes), passing
// over interim (1xx) replies with their headers. Returns kDownloadOk with
// *status, or kDownloadBadReply with its cause and c closed.
int read_final_status(t_conn *c, char *line, int size, int32_t *status, t_dl_cause *cause) {
    const int r = kDownloadBadReply;
    for (int interim = 0;; interim++) {
        int got = reply_line(c, line, size);
        if (got < 0) {
            cause_set(cause, r, "a status line longer than %d bytes", size - 1);
        } else if (got == 0) {
            if (c->state == kConnEnded) {
                cause_set(cause, r, "connection closed without a%s reply", interim ? " final" : "");
                cause_mark_transient(cause);
            } else {
                note_receive_end(c, cause, r);
            }
        } else if (!parse_status_line(line, status)) {
            conn_drain_close(c);
            return r;
        } else if (*status < 100 || *status > 199) {
            return kDownloadOk;
        } else if (*status == 101) {
            cause_set(cause, r, "status 101, a switch of protocols nobody asked for");
        } else if (interim == kMaxInterimReplies) {
            cause_set(cause, r, "more than %d interim (1xx) replies", kMaxInterimReplies);
        } else {
            int skipped = skip_fields(c, line, size, r, false, cause);
            if (skipped == kSkipDone) continue;
            if (skipped == kSkipEnded)
                note_receive_end(c, cause, r);
            else
                cause_set(cause, r, "an interim reply's header past the limits of a header");
        }
        conn_close(c);
        return r;
    }
}

// The final status by the rules of the operation. Returns kDownloadOk, or
// a result code with c closed (the rest of an error reply read and
// discarded, a redirect's Location named as its cause).
int check_status(t_conn *c, const t_transfer *transfer, int32_t status, char *line, int size,
                 t_dl_cause *cause) {
    int r = transfer->form ? (status >= 200 && status <= 299 ? kDownloadOk : kDownloadError)
                           : get_status_result(status);
    if (r == kDownloadOk && (status == 204 || (status == 206 && !transfer->range_asked))) {
        // Neither is the file: no body, or a part of it though no range
        // was asked for.
        r = kDownloadError;
        cause_set(cause, r, "status %d (%s)", static_cast<int>(status),
                  status == 204 ? "no content" : "a part of the file, no range was asked for");
        conn_close(c);
        return r;
    }
    if (r == kDownloadOk) return r;
    // A proxy's own refusal of a request it was to pass on.
    if (status == 407 && transfer->proxy)
        cause_set(cause, r, "proxy '%s' %s", transfer->proxy,
                  transfer->proxy_credentials ? "refused the credentials" : "asks for credentials");
    if (status >= 300 && status <= 399) skip_fields(c, line, size, r, true, cause);
    conn_drain_close(c);
    return r;
}

// Open the local file only now that the header is accepted: created with
// mode 0644, or cut to the offset bytes that stay (emptied for none), and
// positioned after them. A symbolic link or a file with further hard links
// at that name is refused, so a planted name in a shared directory cannot
// redirect the write; so is a file shorter than the bytes that were to
// stay. A file that is already as long as that (the caller's fresh
// temporary file, empty) is not truncated again: on some file systems that
// makes its close wait for the disk. Returns the descriptor or -1.
int open_body_file(const char *file, long long offset) {
    UniqueFd fd(open(file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_size < offset)
        return -1;
    if (st.st_size != offset && ftruncate(fd.get(), offset) != 0) return -1;
    if (lseek(fd.get(), offset, SEEK_SET) != offset) return -1;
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

void note_receive_end(const t_conn *c, t_dl_cause *cause, int r) {
    // However the receive ended, the server broke off: a later try may pass.
    cause_mark_transient(cause);
    if (c->deadline_hit)
        cause_set(cause, r, "not done within the deadline");
    else if (c->state == kConnTimedOut)
        cause_set(cause, r, "nothing received within the idle time-out (%d s)", c->idle_ms / 1000);
    else if (c->state == kConnCut)
        cause_set(cause, r, "TLS connection closed without close_notify, the reply may be cut");
    else if (c->state == kConnFailed)
        cause_set(cause, r, "%s", c->error ? strerror(c->error) : "receive failed");
    else
        cause_set(cause, r, "connection closed");
}

int read_header(t_conn *c, const t_transfer *transfer, t_reply *reply, t_dl_cause *cause) {
    reply->status = 0;
    reply->announced = -1;
    reply->length = -1;
    reply->encoding[0] = 0;
    reply->etag[0] = reply->last_modified[0] = 0;
    reply->range_first = reply->range_last = reply->range_whole = -1;
    char line[kLineSize];
    int32_t status = 0;
    int r = read_final_status(c, line, sizeof line, &status, cause);
    if (r == kDownloadOk) {
        reply->status = status;
        r = check_status(c, transfer, status, line, sizeof line, cause);
    }
    if (r != kDownloadOk) return r;
    for (int lines = 0;; lines++) {
        int got = reply_line(c, line, sizeof line);
        if (got == 0) {
            if (c->state == kConnEnded) break;  // the header ends with the connection
            // A failed or timed-out receive ends the transfer as a download
            // error.
            note_receive_end(c, cause, kDownloadError);
            conn_close(c);
            return kDownloadError;
        }
        // A reply that does not keep within the line buffer or the line
        // count is not read on: it may be endless.
        if (got < 0 || (lines >= kMaxHeaderLines && line[0])) {
            if (got < 0)
                cause_set(cause, kDownloadBadReply, "a header line longer than %d bytes",
                          static_cast<int>(sizeof line) - 1);
            else
                cause_set(cause, kDownloadBadReply, "more than %d header lines", kMaxHeaderLines);
            conn_close(c);
            return kDownloadBadReply;
        }
        if (!line[0]) break;
        if (transfer->form && wrong_content_type(line)) {
            conn_drain_close(c);
            return kDownloadAuthFailed;
        }
        int32_t v = 0;
        if (!transfer->form && header_number(line, "Content-Length:", &v)) reply->announced = v;
        long long len = header_length(line);
        if (len >= 0) reply->length = len;
        note_encoding(line, reply);
        note_validator(line, reply);
        note_range(line, reply);
    }
    r = kDownloadOk;
    if (reply->encoding[0])
        cause_set(cause, r = kDownloadError, "the body comes encoded (%s), which is not taken",
                  reply->encoding);
    else if (reply->length > transfer->max_body - transfer->offset)
        cause_set(cause, r = kDownloadError,
                  "the reply announces %lld bytes, more than the %lld taken",
                  transfer->offset + reply->length, transfer->max_body);
    if (r != kDownloadOk) conn_close(c);
    return r;
}

int read_body(t_conn *c, const char *file, const t_transfer *transfer, const t_reply *reply,
              long long *in_file, t_dl_cause *cause) {
    // The progress shows the length a GET announces in "Content-Length:";
    // the body is as long as the reply says, whatever the case of the
    // field's name, and without a length it runs to the close. After bytes
    // kept from before it shows the whole file.
    long long offset = transfer->offset;
    int32_t total = transfer->form ? -1 : reply->announced;
    if (offset > 0 && total >= 0)
        total = offset + total > INT_MAX ? INT_MAX : static_cast<int32_t>(offset + total);
    long long max_body = transfer->max_body - offset;
    long long length = reply->length;
    if (in_file) *in_file = 0;
    UniqueFd fd(open_body_file(file, offset));
    // The table has no code of its own for an unwritable local file. The
    // body is not wanted: the connection is closed, not drained.
    if (!fd.valid()) {
        conn_close(c);
        return kDownloadError;
    }
    long long count = 0;
    int result = kDownloadOk;
    // The disk writes the body while the rest comes, not all of it when the
    // file is made durable.
    t_writeback writeback(fd.get());
    // Bytes beyond the announced length are no part of the file: they are
    // never asked for.
    while (length < 0 || count < length) {
        c->deadline =
            deadline_for(transfer->timeouts, transfer->start, length > count ? length : count);
        size_t want = sizeof body_block;
        if (length >= 0 && length - count < static_cast<long long>(want))
            want = static_cast<size_t>(length - count);
        ssize_t n = conn_recv(c, body_block, want);
        // The end of the stream ends a body of unknown length, but a cut
        // TLS stream may have been cut by someone on the way.
        if (n == kConnEnded || (n == kConnCut && length >= 0)) break;
        // A failed or timed-out receive is never taken as data.
        if (n < 0) {
            result = kDownloadError;
            note_receive_end(c, cause, result);
            break;
        }
        if (count + n > max_body) {
            result = kDownloadError;
            cause_set(cause, result, "the reply is longer than %lld bytes", max_body);
            break;
        }
        if (write_all(fd.get(), body_block, static_cast<size_t>(n)) != 0) {
            result = kDownloadError;
            cause_set(cause, result, "cannot write '%s': %s", file, strerror(errno));
            break;
        }
        // The watch sees the file's bytes at their offset in the file: after
        // bytes kept from before, it sees no whole file.
        if (transfer->watch)
            transfer->watch->see(transfer->watch->context, offset + count, body_block,
                                 static_cast<size_t>(n));
        writeback_wrote(&writeback, offset + count + n);
        for (ssize_t off = 0; off < n; off += kProgressStep) {
            count += n - off < kProgressStep ? n - off : kProgressStep;
            long long shown = offset + count;
            download_update_callback(shown > INT_MAX ? INT_MAX : static_cast<int>(shown), total);
        }
    }
    download_update_callback(-1, -1);
    conn_close(c);
    writeback_end(&writeback);
    if (fd.reset() != 0) result = kDownloadError;
    if (result == kDownloadOk && length >= 0 && count < length) {
        result = kDownloadError;
        cause_set(cause, result, "connection closed after %lld of %lld bytes", offset + count,
                  offset + length);
        cause_mark_transient(cause);
    }
    if (result != kDownloadOk && !transfer->keep_partial) {
        unlink(file);
        return result;
    }
    if (in_file) *in_file = offset + count;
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
