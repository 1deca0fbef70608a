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

// Connect along route, send request (wiped once sent: it may hold
// credentials) and read the reply into file. Returns a result code.
int exchange(const t_route *route, char *request, bool form, const t_http_target *target,
             const char *file, t_dl_cause *cause) {
    const t_timeouts *timeouts = &route->net->timeouts;
    // A plain request through a proxy may be refused by the proxy itself.
    bool via_proxy = route->via_proxy && !route->tls;
    t_transfer transfer = {form,
                           target->max_body,
                           monotonic_ms(),
                           timeouts,
                           via_proxy ? route->proxy.host : nullptr,
                           via_proxy && route->proxy_auth[0],
                           target->watch};
    t_conn c;
    conn_init(&c, timeouts->idle_ms, deadline_for(timeouts, transfer.start, 0));
    size_t len = strlen(request);
    int r = open_route(route, &c, cause);
    if (r != kDownloadOk) {
        memset(request, 0, len);
        return r;
    }
    // A failed send is not detected here: it shows as a missing or short
    // reply.
    conn_send(&c, request, len);
    memset(request, 0, len);
    t_reply reply;
    r = read_header(&c, &transfer, &reply, cause);
    if (r != kDownloadOk) return r;
    return read_body(&c, file, &transfer, &reply, cause);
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
    char request[kRequestSize];
    int n = snprintf(request, sizeof request,
                     "GET %s%s HTTP/1.0\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "%s%sConnection: close\r\n\r\n",
                     origin, path, kUserAgent, host, auth, proxy_auth);
    memset(cred, 0, sizeof cred);
    memset(auth, 0, sizeof auth);
    memset(proxy_auth, 0, sizeof proxy_auth);
    // A request cut to the buffer would ask for something else.
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) r = kDownloadError;
    if (r == kDownloadOk) r = exchange(&route, request, false, target, file, cause);
    memset(request, 0, sizeof request);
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
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes, &net, nullptr};
    return http_get(&target, path, user, password, file, nullptr);
}

int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file) {
    t_net_setup net;
    set_default_net(&net);
    t_http_target target = {kSchemeHttp, host, kMaxPackageBytes, &net, nullptr};
    return http_form(&target, dir, name, user, password, file, nullptr);
}
