// HTTP proxies the way Unix tools name them: a proxy URL
// ("http://[user[:password]@]host[:port][/]"), the environment variables
// that hold one, and the no_proxy list of host suffixes.
#ifndef VELTO_PROXY_H
#define VELTO_PROXY_H

#include <stddef.h>

// One proxy. The credentials are kept only to be encoded into a
// Proxy-Authorization header; wipe_proxy clears them.
struct t_proxy {
    char host[280];  // as connected to and named in messages: "name:port", "[v6]:port"
    char name[256];  // name or address to resolve, without brackets
    char port[8];
    char user[256];  // percent-decoded; empty: no credentials
    char password[256];
};

enum { kProxyOk = 0, kProxyBadScheme = 1, kProxyBadHost = 2, kProxyBadPort = 3 };

// The port of a proxy URL that names none (as curl takes it).
const char kProxyDefaultPort[] = "1080";

// Read a proxy URL into p. A URL without "scheme://" is taken as http; any
// other scheme than http is refused. Returns kProxyOk, or kProxyBadScheme,
// kProxyBadHost (empty, malformed or too long) or kProxyBadPort; p is then
// wiped.
int parse_proxy_url(const char *url, t_proxy *p);

// Where the credentials of a proxy URL lie in its text, by the rule of
// parse_proxy_url: "user[:password]" after the "scheme://" and before the
// last "@" of the authority. Sets *start to their offset and returns their
// length, 0 when the URL names none.
size_t proxy_credentials_span(const char *url, size_t *start);

// Clear every field of p, the credentials included.
void wipe_proxy(t_proxy *p);

// The proxy URL the environment gives for http (tls 0) or https (tls 1)
// requests: http_proxy, then HTTP_PROXY; https_proxy, then HTTPS_PROXY.
// Returns the value, or null when none is set or it is empty.
const char *proxy_from_env(int tls);

// The no_proxy list of the environment (no_proxy, then NO_PROXY), or null.
const char *no_proxy_from_env(void);

// Does the no_proxy list (comma-separated; "*" alone matches every host;
// an entry matches the host itself and every name ending in "." and the
// entry; leading "*." or "." and brackets are ignored, and so is a ":port"
// after a name) exempt host name (no brackets, no port)? Case-insensitive.
// Returns 1 or 0; a null list exempts nothing.
int no_proxy_match(const char *list, const char *name);

#endif
