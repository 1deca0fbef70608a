// The routing of the download client: direct or through a proxy, the
// CONNECT tunnel an https request takes through a proxy, and TLS.
#include "http_route.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "download_result.h"
#include "hostport.h"
#include "http_encode.h"
#include "http_reply.h"
#include "netconn.h"
#include "settings.h"
#include "timeouts.h"
#include "tls.h"

namespace {

// Turns a host text and the run's settings into a planned route, then into a connection ready for
// a request. plan_route only fills the t_route, and open_route later reads it to connect, ask for
// the tunnel and start TLS, all on the same t_conn. proxy_auth_line and origin_prefix derive
// pieces of the request text from the same route, so they need it planned first. The route keeps
// the caller's host and net pointers without copying, so both must outlive it. Its encoded proxy
// credentials stay in it until wipe_route clears them.
const char kHttpPort[] = "80";
const char kHttpsPort[] = "443";

// Ask the proxy of route for a tunnel to the target and read its answer.
// Returns kDownloadOk with c carrying the tunnel, or a result code (c then
// closed).
int open_tunnel(const t_route *route, t_conn *c, t_dl_cause *cause) {
    char line[4096];
    // The 40 extra bytes hold the 27 characters of "Proxy-Authorization: Basic ", the line end and
    // the terminating null, so the longest proxy_auth fits uncut.
    char auth[kProxyCredSize + 40];
    proxy_auth_line(route, true, auth, sizeof auth);
    // The 3 leaves room for a colon and the two brackets an IPv6 address needs, since route->name
    // is stored without them.
    char target[sizeof route->name + sizeof route->port + 3];
    join_host_port(route->name, route->port, target, sizeof target);
    // auth brings its own line end, so when it is empty the blank line that ends the request still
    // follows the User-Agent line directly.
    int n =
        snprintf(line, sizeof line, "CONNECT %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n%s\r\n",
                 target, target, kUserAgent, auth);
    memset(auth, 0, sizeof auth);
    // A request cut by the buffer is not sent at all; it fails like a missing reply, with got at
    // 0.
    bool sent = n >= 0 && static_cast<size_t>(n) < sizeof line &&
                conn_send(c, line, static_cast<size_t>(n)) == 0;
    // line held the encoded credentials too, and is about to be reused for the reply.
    memset(line, 0, sizeof line);
    int32_t status = 0;
    int got = sent ? reply_line(c, line, sizeof line) : 0;
    int r = kDownloadOk;
    if (got <= 0 || !parse_status_line(line, &status)) {
        r = kDownloadBadReply;
        cause_set(cause, r, "no tunnel reply from proxy '%s'", route->proxy.host);
        if (c->deadline_hit) note_receive_end(c, cause, r);
    }
    // The reply's header must be read up to its blank line, or its rest would be taken for the
    // server's first TLS bytes. A hundred header lines pass; a 101st that is not blank fails.
    for (int lines = 0; r == kDownloadOk; lines++) {
        got = reply_line(c, line, sizeof line);
        if (got == 1 && !line[0]) break;
        if (got <= 0 || lines >= kMaxHeaderLines) {
            r = kDownloadBadReply;
            cause_set(cause, r, "broken tunnel reply from proxy '%s'", route->proxy.host);
            if (c->deadline_hit) note_receive_end(c, cause, r);
        }
    }
    // 407 is the proxy's own status; some proxies answer wrong credentials
    // with 401.
    if (r == kDownloadOk && (status == 407 || status == 401)) {
        r = kDownloadAuthFailed;
        cause_set(cause, r, "proxy '%s' %s", route->proxy.host,
                  route->proxy_auth[0] ? "refused the credentials" : "asks for credentials");
    } else if (r == kDownloadOk && (status < 200 || status > 299)) {
        // Any status from 200 to 299 opens the tunnel. An interim 100 is not passed over here: it
        // ends as a refusal, just like a 503.
        r = kDownloadCannotConnect;
        cause_set(cause, r, "proxy '%s' refused the tunnel (status %d)", route->proxy.host,
                  static_cast<int>(status));
    }
    if (r != kDownloadOk) conn_close(c);
    return r;
}

// Start TLS on c for route's server. Returns kDownloadOk, or a result code (c
// then closed).
int start_tls(const t_route *route, t_conn *c, t_dl_cause *cause) {
    char why[256];
    // The name given is the target's even behind a proxy, because the TLS peer at the tunnel's far
    // end is the server.
    int t = tls_start(c, route->name, route->net->cacert, why, sizeof why);
    if (t == kTlsOk) return kDownloadOk;
    int r = t == kTlsUntrusted   ? kDownloadCertUntrusted
            : t == kTlsWrongHost ? kDownloadCertWrongHost
                                 : kDownloadTlsFailed;
    if (r == kDownloadCertWrongHost)
        cause_set(cause, r, "'%s' (%s)", route->name, why);
    else
        cause_set(cause, r, "%s", why);
    conn_close(c);
    return r;
}

// Take the proxy named by url for route, its credentials encoded. Returns
// kDownloadOk or kDownloadMalformedUrl (with its cause).
int use_proxy(const char *url, t_route *route, t_dl_cause *cause) {
    int p = parse_proxy_url(url, &route->proxy);
    if (p != kProxyOk) {
        cause_set(cause, kDownloadMalformedUrl, "unusable proxy setting (%s)",
                  p == kProxyBadScheme ? "only http:// proxies are supported"
                  : p == kProxyBadPort ? "invalid port"
                                       : "malformed host");
        return kDownloadMalformedUrl;
    }
    route->via_proxy = true;
    // A proxy URL with a password but no user name counts as having no credentials: proxy_auth
    // stays empty as plan_route zeroed it.
    if (route->proxy.user[0] && !encode_credentials(route->proxy.user, route->proxy.password,
                                                    route->proxy_auth, sizeof route->proxy_auth)) {
        wipe_route(route);
        cause_set(cause, kDownloadMalformedUrl, "unusable proxy setting (credentials too long)");
        return kDownloadMalformedUrl;
    }
    // Only the encoded form is needed from here on.
    memset(route->proxy.user, 0, sizeof route->proxy.user);
    memset(route->proxy.password, 0, sizeof route->proxy.password);
    return kDownloadOk;
}

}  // namespace

void wipe_route(t_route *r) {
    wipe_proxy(&r->proxy);
    memset(r->proxy_auth, 0, sizeof r->proxy_auth);
}

int plan_route(int scheme, const char *host, const t_net_setup *net, t_route *route,
               t_dl_cause *cause) {
    // Zeroing first makes a direct route the default: via_proxy is false and proxy_auth empty
    // unless use_proxy sets them.
    memset(route, 0, sizeof *route);
    route->net = net;
    route->tls = scheme == kSchemeHttps;
    route->host = host;
    // The scheme picks the port for a host that names none: "example.com" gets 443 for https and
    // 80 for http.
    int h = split_host_port(host, route->tls ? kHttpsPort : kHttpPort, route->name,
                            sizeof route->name, route->port, sizeof route->port);
    if (h == kHostBadPort) {
        cause_set(cause, kDownloadMalformedUrl, "invalid port in '%s'", host);
        return kDownloadMalformedUrl;
    }
    if (h != kHostOk) {
        cause_set(cause, kDownloadMalformedUrl, "malformed address '%s'", host);
        return kDownloadMalformedUrl;
    }
    if (net->noproxy) return kDownloadOk;
    // A proxy in the settings wins over the environment's, but the no-proxy list from the
    // environment is applied to either one.
    const char *url = net->proxy[0] ? net->proxy : proxy_from_env(route->tls);
    if (!url || no_proxy_match(no_proxy_from_env(), route->name)) return kDownloadOk;
    return use_proxy(url, route, cause);
}

void proxy_auth_line(const t_route *route, bool tunnel, char *line, size_t size) {
    line[0] = 0;
    if (route->via_proxy && route->proxy_auth[0] && (tunnel || !route->tls))
        snprintf(line, size, "Proxy-Authorization: Basic %s\r\n", route->proxy_auth);
}

void origin_prefix(const t_route *route, char *out, size_t size) {
    out[0] = 0;
    if (route->via_proxy && !route->tls) snprintf(out, size, "http://%s", route->host);
}

int open_route(const t_route *route, t_conn *c, t_dl_cause *cause) {
    // Behind a proxy only the proxy's name is looked up here; the target's name travels as text in
    // the CONNECT or the request.
    const char *name = route->via_proxy ? route->proxy.name : route->name;
    const char *port = route->via_proxy ? route->proxy.port : route->port;
    int o = conn_open(c, name, port, route->net->addresses);
    if (o == kNetNoHost) {
        cause_set(cause, kDownloadHostNotFound, route->via_proxy ? "proxy '%s'" : "'%s'", name);
        return kDownloadHostNotFound;
    }
    if (o == kNetNoSocket) {
        cause_set(cause, kDownloadNoSocket, "%s", strerror(c->error));
        return kDownloadNoSocket;
    }
    if (o != kNetOk) {
        // The deadline is tested first, so that running out of time is not reported as a system
        // error.
        const char *why = c->deadline_hit ? "not done within the deadline" : strerror(c->error);
        if (route->via_proxy) {
            cause_set(cause, kDownloadCannotConnect, "proxy '%s': %s", route->proxy.host, why);
        } else {
            char target[sizeof route->name + sizeof route->port + 3];
            cause_set_after(cause, kDownloadCannotConnect, " '%s': %s",
                            join_host_port(name, port, target, sizeof target), why);
        }
        return kDownloadCannotConnect;
    }
    // A plain request needs no tunnel even through a proxy, which reads the absolute request
    // target itself.
    if (!route->tls) return kDownloadOk;
    if (route->via_proxy) {
        int r = open_tunnel(route, c, cause);
        if (r != kDownloadOk) return r;
    }
    return start_tls(route, c, cause);
}
