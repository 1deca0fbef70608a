// veltoumc: the way one request goes: straight to the server or through the
// HTTP proxy the run's settings or the environment name, the proxy's
// CONNECT tunnel for https, and TLS on top. Uses download_result,
// http_encode, http_reply, timeouts, settings (the record's type) and
// common/.
#ifndef VELTO_VELTOUMC_HTTP_ROUTE_H
#define VELTO_VELTOUMC_HTTP_ROUTE_H

#include <stddef.h>

#include "proxy.h"

struct t_conn;
struct t_dl_cause;
struct t_net_setup;

// The user agent every request names, the proxy's CONNECT included.
const char kUserAgent[] = "VELTO Live Update";

enum { kProxyCredSize = 1024 };

// How one request goes: to the target directly, or through a proxy.
struct t_route {
    const t_net_setup *net;  // the run's connection settings
    int tls;
    const char *host;  // the target's host text, as given
    char name[1024];   // the target's name or address, without brackets
    char port[8];
    bool via_proxy;
    t_proxy proxy;
    char proxy_auth[kProxyCredSize];  // base64 of the proxy's credentials, or empty
};

// Fill route for host ("name", "name:port", "[v6]" or "[v6]:port") with
// scheme (kSchemeHttp or kSchemeHttps): its name and port, and the proxy
// net or the environment name for it. Returns kDownloadOk, or kDownloadMalformedUrl
// with its cause in cause (may be null; a proxy setting is never shown, it
// may hold a password).
int plan_route(int scheme, const char *host, const t_net_setup *net, t_route *route,
               t_dl_cause *cause);

// Clear the proxy's credentials in r.
void wipe_route(t_route *r);

// The Proxy-Authorization line of route into line (size bytes), or empty.
// It belongs to what the proxy itself reads: the CONNECT (tunnel) or a
// plain request; a request sent through a tunnel goes on to the server.
void proxy_auth_line(const t_route *route, bool tunnel, char *line, size_t size);

// The start of the request target into out (size bytes): "http://HOST" for
// a plain request through a proxy (absolute form), else empty.
void origin_prefix(const t_route *route, char *out, size_t size);

// Connect c along route (and start TLS for https, through the tunnel when
// there is a proxy, trusting the CA file of the route's settings). Returns kDownloadOk with c
// connected, or a result code with its cause in cause (may be null) and c closed.
int open_route(const t_route *route, t_conn *c, t_dl_cause *cause);

#endif
