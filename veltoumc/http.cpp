// The two operations of the HTTP/1.0 client. One call fetches one file over
// one fresh connection: the request is formatted whole, routed (http_route),
// sent, and the reply read (http_reply). On the direct plain path the bytes
// on the wire are those of the bare client.
#include "http.h"

#include <stdio.h>
#include <string.h>

#include "http_encode.h"
#include "http_reply.h"
#include "http_route.h"
#include "netconn.h"
#include "settings.h"
#include "timeouts.h"

namespace {

const char kFormPath[] = "/cgi-bin/download.cgi";

enum { kRequestSize = 4096, kCredBufSize = 512, kFormBufSize = 512 };

// Control characters in a text that goes into the request line or the Host
// header would let it end the line early and add lines of its own.
bool has_control_chars(const char *s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
    return false;
}

// The rules and limits of one transfer along route.
t_transfer transfer_for(const t_route *route, bool form, long long max_body) {
    // A plain request through a proxy may be refused by the proxy itself.
    bool via_proxy = route->via_proxy && !route->tls;
    t_transfer t = {form,
                    max_body,
                    monotonic_ms(),
                    &route->net->timeouts,
                    via_proxy ? route->proxy.host : nullptr,
                    via_proxy && route->proxy_auth[0],
                    false,
                    0,
                    false,
                    nullptr};
    return t;
}

// Connect c along route, send request (wiped once sent: it may hold
// credentials) and read the reply's header into reply. Returns kDownloadOk
// with c open, or a result code with c closed.
int ask(const t_route *route, char *request, const t_transfer *transfer, t_conn *c, t_reply *reply,
        t_dl_cause *cause) {
    const t_timeouts *timeouts = transfer->timeouts;
    conn_init(c, timeouts->idle_ms, deadline_for(timeouts, transfer->start, 0));
    reply->status = 0;
    size_t len = strlen(request);
    int r = open_route(route, c, cause);
    if (r != kDownloadOk) {
        memset(request, 0, len);
        return r;
    }
    // A failed send is not detected here: it shows as a missing or short
    // reply.
    conn_send(c, request, len);
    memset(request, 0, len);
    return read_header(c, transfer, reply, cause);
}

// Send request along route and read the reply into file. Returns a result
// code.
int exchange(const t_route *route, char *request, bool form, const t_http_target *target,
             const char *file, t_dl_cause *cause) {
    t_transfer transfer = transfer_for(route, form, target->max_body);
    transfer.watch = target->watch;
    t_conn c;
    t_reply reply;
    int r = ask(route, request, &transfer, &c, &reply, cause);
    if (r != kDownloadOk) return r;
    return read_body(&c, file, &transfer, &reply, nullptr, cause);
}

// The GET request for path from host along route into request (size
// bytes), with Basic authentication for user, and with range the lines
// that ask for the bytes after range->have unless the file changed.
// Returns kDownloadOk, or kDownloadError when it does not fit.
int format_get(const t_route *route, const char *host, const char *path, const char *user,
               const char *password, const t_resume *range, char *request, size_t size) {
    char cred[kCredBufSize];
    char auth[kCredBufSize + 32] = "";
    // Joined texts over 378 bytes do not fit the credential buffer: the
    // request then goes without Authorization.
    if (user && *user && encode_credentials(user, password, cred, sizeof cred))
        snprintf(auth, sizeof auth, "Authorization: Basic %s\r\n", cred);
    char proxy_auth[kProxyCredSize + 40];
    proxy_auth_line(route, false, proxy_auth, sizeof proxy_auth);
    char origin[1100];
    origin_prefix(route, origin, sizeof origin);
    char ranges[64 + kValidatorSize] = "";
    if (range)
        snprintf(ranges, sizeof ranges, "Range: bytes=%lld-\r\nIf-Range: %s\r\n", range->have,
                 range->validator);
    int n = snprintf(request, size,
                     "GET %s%s HTTP/1.0\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "%s%s%sConnection: close\r\n\r\n",
                     origin, path, kUserAgent, host, auth, proxy_auth, ranges);
    memset(cred, 0, sizeof cred);
    memset(auth, 0, sizeof auth);
    memset(proxy_auth, 0, sizeof proxy_auth);
    // A request cut to the buffer would ask for something else.
    return n < 0 || static_cast<size_t>(n) >= size ? kDownloadError : kDownloadOk;
}

// The validator of the file a reply brings, into out (kValidatorSize
// bytes): its ETag when that is a strong one (only those may be sent back
// in If-Range), else its Last-Modified date, else empty.
void reply_validator(const t_reply *reply, char *out) {
    const char *v = reply->etag[0] == '"' ? reply->etag : reply->last_modified;
    snprintf(out, kValidatorSize, "%s", has_control_chars(v) ? "" : v);
}

// Why the 206 reply does not continue the bytes resume holds, or null when
// it does: exactly the rest of the file asked for, of the length the index
// gives, with the same validator.
const char *part_unusable(const t_resume *resume, const t_reply *reply) {
    if (reply->range_first != resume->have || reply->range_whole <= 0 ||
        reply->range_last != reply->range_whole - 1 ||
        (reply->length >= 0 && reply->length != reply->range_whole - reply->range_first))
        return "a part of another range";
    if (resume->whole > 0 && reply->range_whole != resume->whole)
        return "a part of a file of another length";
    char now[kValidatorSize];
    reply_validator(reply, now);
    if (strcmp(now, resume->validator) != 0) return "a part of a file that changed";
    return nullptr;
}

enum { kStartOver = -1 };

// One GET of path along route into file, with resume (may be null) its
// partial file; ranged asks for the bytes after those it holds. Returns a
// result code, or kStartOver when the reply cannot continue them (the
// connection closed, resume->restarted saying why).
int get_once(const t_route *route, const t_http_target *target, const char *path, const char *user,
             const char *password, bool ranged, const char *file, t_dl_cause *cause) {
    t_resume *resume = target->resume;
    char request[kRequestSize];
    int r = format_get(route, target->host, path, user, password, ranged ? resume : nullptr,
                       request, sizeof request);
    if (r != kDownloadOk) return r;
    t_transfer transfer = transfer_for(route, false, target->max_body);
    transfer.range_asked = ranged;
    transfer.keep_partial = resume != nullptr;
    transfer.watch = target->watch;
    t_conn c;
    t_reply reply;
    r = ask(route, request, &transfer, &c, &reply, cause);
    memset(request, 0, sizeof request);
    if (ranged && reply.status == 416) {
        snprintf(resume->restarted, sizeof resume->restarted, "status 416, no such range");
        return kStartOver;
    }
    if (r != kDownloadOk) return r;
    if (ranged && reply.status == 206) {
        if (const char *why = part_unusable(resume, &reply)) {
            conn_close(&c);
            snprintf(resume->restarted, sizeof resume->restarted, "status 206, %s", why);
            return kStartOver;
        }
        transfer.offset = resume->have;
        resume->resumed = resume->have;
    } else if (ranged) {
        snprintf(resume->restarted, sizeof resume->restarted, "status %d, the whole file",
                 static_cast<int>(reply.status));
    }
    if (resume) reply_validator(&reply, resume->got);
    return read_body(&c, file, &transfer, &reply, resume ? &resume->in_file : nullptr, cause);
}

}  // namespace

int http_get(const t_http_target *target, const char *path, const char *user, const char *password,
             const char *file, t_dl_cause *cause) {
    cause_clear(cause);
    const char *host = target->host;
    if (has_control_chars(host) || has_control_chars(path)) return kDownloadMalformedUrl;
    t_route route;
    int r = plan_route(target->scheme, host, target->net, &route, cause);
    if (r != kDownloadOk) return r;
    t_resume *resume = target->resume;
    bool ranged = false;
    if (resume) {
        // Until a body arrives the file holds what it held.
        ranged = resume->have > 0 && resume->validator[0] && !has_control_chars(resume->validator);
        resume->resumed = 0;
        resume->restarted[0] = 0;
        snprintf(resume->got, sizeof resume->got, "%s", ranged ? resume->validator : "");
        resume->in_file = ranged ? resume->have : 0;
    }
    r = get_once(&route, target, path, user, password, ranged, file, cause);
    if (r == kStartOver) {
        resume->got[0] = 0;
        resume->in_file = 0;
        cause_clear(cause);
        r = get_once(&route, target, path, user, password, false, file, cause);
    }
    wipe_route(&route);
    return r;
}

int http_form(const t_http_target *target, const char *dir, const char *name, const char *user,
              const char *password, const char *file, t_dl_cause *cause) {
    cause_clear(cause);
    const char *host = target->host;
    if (!user) user = "";
    if (!password) password = "";
    if (has_control_chars(host) || has_control_chars(dir) || has_control_chars(name))
        return kDownloadMalformedUrl;
    t_route route;
    int r = plan_route(target->scheme, host, target->net, &route, cause);
    if (r != kDownloadOk) return r;
    char form[kFormBufSize];
    // A form that does not fit its buffers is refused rather than cut.
    int fl = encode_form(dir, name, user, password, form, sizeof form);
    if (fl < 0) {
        wipe_route(&route);
        return kDownloadError;
    }
    char proxy_auth[kProxyCredSize + 40];
    proxy_auth_line(&route, false, proxy_auth, sizeof proxy_auth);
    char origin[1100];
    origin_prefix(&route, origin, sizeof origin);
    char request[kRequestSize];
    int n = snprintf(request, sizeof request,
                     "POST %s%s?%s%s HTTP/1.0\r\nAccept: */*\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: %s\r\n"
                     "Host: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n%s",
                     origin, kFormPath, dir, name, kUserAgent, host, fl, proxy_auth, form);
    memset(form, 0, sizeof form);
    memset(proxy_auth, 0, sizeof proxy_auth);
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) r = kDownloadError;
    if (r == kDownloadOk) r = exchange(&route, request, true, target, file, cause);
    memset(request, 0, sizeof request);
    wipe_route(&route);
    return r;
}

int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file) {
    t_net_setup net;
    set_default_net(&net);
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes, &net, nullptr, nullptr};
    return http_get(&target, path, user, password, file, nullptr);
}

int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file) {
    t_net_setup net;
    set_default_net(&net);
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes, &net, nullptr, nullptr};
    return http_form(&target, dir, name, user, password, file, nullptr);
}
