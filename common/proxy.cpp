#include "proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "hostport.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decode len bytes of src into dst (size bytes). Returns false when
// the result does not fit or holds a NUL.
bool decode_part(char *dst, size_t size, const char *src, size_t len) {
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        char c = src[i];
        if (c == '%' && i + 2 < len && hex_value(src[i + 1]) >= 0 && hex_value(src[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(src[i + 1]) * 16 + hex_value(src[i + 2]));
            i += 2;
            if (c == 0) return false;
        }
        if (o + 1 >= size) return false;
        dst[o++] = c;
    }
    dst[o] = 0;
    return true;
}

int fail(int code, t_proxy *p) {
    wipe_proxy(p);
    return code;
}

const char *env_first(const char *a, const char *b) {
    const char *v = getenv(a);
    if (!v || !*v) v = getenv(b);
    return v && *v ? v : nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Does one no_proxy entry (len bytes at e) exempt name?
bool entry_matches(const char *e, size_t len, const char *name) {
    while (len && is_blank(*e)) {
        e++;
        len--;
    }
    while (len && is_blank(e[len - 1]))
        len--;
    if (len == 1 && e[0] == '*') return true;
    if (len >= 2 && e[0] == '*' && e[1] == '.') {
        e += 1;
        len -= 1;
    }
    if (len && e[0] == '.') {
        e++;
        len--;
    }
    if (len >= 2 && e[0] == '[') {
        const char *close = static_cast<const char *>(memchr(e, ']', len));
        if (!close) return false;
        len = static_cast<size_t>(close - e - 1);
        e++;
    } else {
        // "name:port": only the name counts (an IPv6 address has more colons).
        const char *colon = static_cast<const char *>(memchr(e, ':', len));
        if (colon && !memchr(colon + 1, ':', len - static_cast<size_t>(colon - e) - 1))
            len = static_cast<size_t>(colon - e);
    }
    if (len == 0) return false;
    size_t n = strlen(name);
    if (n < len || strncasecmp(name + n - len, e, len) != 0) return false;
    return n == len || name[n - len - 1] == '.';
}

// The part of url after its "scheme://" (all of it without one).
const char *after_scheme(const char *url) {
    const char *sep = strstr(url, "://");
    return sep ? sep + 3 : url;
}

// The last "@" of the authority that begins at rest, or null: the
// credentials end there, so a password may hold an "@" of its own.
const char *credentials_end(const char *rest) {
    size_t auth_len = strcspn(rest, "/?#");
    const char *at = nullptr;
    for (const char *c = rest; c < rest + auth_len; c++)
        if (*c == '@') at = c;
    return at;
}

}  // namespace

size_t proxy_credentials_span(const char *url, size_t *start) {
    const char *rest = after_scheme(url);
    const char *at = credentials_end(rest);
    *start = static_cast<size_t>(rest - url);
    return at ? static_cast<size_t>(at - rest) : 0;
}

void wipe_proxy(t_proxy *p) {
    // volatile, so that clearing the credentials is not left out as a
    // store nobody reads.
    volatile char *b = reinterpret_cast<volatile char *>(p);
    for (size_t i = 0; i < sizeof *p; i++)
        b[i] = 0;
}

int parse_proxy_url(const char *url, t_proxy *p) {
    wipe_proxy(p);
    const char *rest = after_scheme(url);
    if (rest != url && (rest - url != 7 || strncasecmp(url, "http", 4) != 0))
        return fail(kProxyBadScheme, p);
    size_t auth_len = strcspn(rest, "/?#");
    const char *at = credentials_end(rest);
    const char *host = rest;
    if (at) {
        const char *colon =
            static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
        const char *user_end = colon ? colon : at;
        if (!decode_part(p->user, sizeof p->user, rest, static_cast<size_t>(user_end - rest)))
            return fail(kProxyBadHost, p);
        if (colon && !decode_part(p->password, sizeof p->password, colon + 1,
                                  static_cast<size_t>(at - colon - 1)))
            return fail(kProxyBadHost, p);
        host = at + 1;
    }
    size_t host_len = static_cast<size_t>(rest + auth_len - host);
    if (host_len == 0 || host_len >= sizeof p->host) return fail(kProxyBadHost, p);
    char text[sizeof p->host];
    memcpy(text, host, host_len);
    text[host_len] = 0;
    int r =
        split_host_port(text, kProxyDefaultPort, p->name, sizeof p->name, p->port, sizeof p->port);
    if (r == kHostBadPort) return fail(kProxyBadPort, p);
    if (r != kHostOk || !p->name[0]) return fail(kProxyBadHost, p);
    // The host as messages name it: always with its port.
    bool v6 = strchr(p->name, ':') != nullptr;
    if (strlen(p->name) + strlen(p->port) + 3 >= sizeof p->host) return fail(kProxyBadHost, p);
    snprintf(p->host, sizeof p->host, v6 ? "[%s]:%s" : "%s:%s", p->name, p->port);
    return kProxyOk;
}

const char *proxy_from_env(int tls) {
    return tls ? env_first("https_proxy", "HTTPS_PROXY") : env_first("http_proxy", "HTTP_PROXY");
}

const char *no_proxy_from_env(void) {
    return env_first("no_proxy", "NO_PROXY");
}

int no_proxy_match(const char *list, const char *name) {
    if (!list) return 0;
    const char *p = list;
    for (;;) {
        size_t len = strcspn(p, ",");
        if (entry_matches(p, len, name)) return 1;
        if (!p[len]) return 0;
        p += len + 1;
    }
}
