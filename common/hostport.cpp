#include "hostport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

namespace {

bool valid_port(const char *digits) {
    size_t n = strlen(digits);
    if (n < 1 || n > 5 || strspn(digits, "0123456789") != n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + static_cast<unsigned>(digits[i] - '0');
    return v >= 1 && v <= 65535;
}

bool is_v6(const char *s) {
    struct in6_addr a;
    return inet_pton(AF_INET6, s, &a) == 1;
}

// Copy len bytes of src into dst (size bytes). Returns false when they do
// not fit.
bool copy_len(char *dst, size_t size, const char *src, size_t len) {
    if (len >= size) return false;
    memcpy(dst, src, len);
    dst[len] = 0;
    return true;
}

int fail(int code, char *name, size_t name_size, char *port, size_t port_size) {
    if (name_size) name[0] = 0;
    if (port_size) port[0] = 0;
    return code;
}

}  // namespace

int split_host_port(const char *host, const char *default_port, char *name, size_t name_size,
                    char *port, size_t port_size) {
    const char *port_text = default_port;
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (!close || !copy_len(name, name_size, host + 1, static_cast<size_t>(close - host - 1)) ||
            !is_v6(name))
            return fail(kHostBadAddress, name, name_size, port, port_size);
        if (close[1] == ':') {
            port_text = close + 2;
            if (!valid_port(port_text)) return fail(kHostBadPort, name, name_size, port, port_size);
        } else if (close[1] != 0) {
            return fail(kHostBadAddress, name, name_size, port, port_size);
        }
    } else {
        const char *colon = strchr(host, ':');
        if (colon && strchr(colon + 1, ':')) {
            // Two colons or more: a bare IPv6 address, on the default port.
            if (!is_v6(host) || !copy_len(name, name_size, host, strlen(host)))
                return fail(kHostBadAddress, name, name_size, port, port_size);
        } else if (colon) {
            port_text = colon + 1;
            if (!valid_port(port_text)) return fail(kHostBadPort, name, name_size, port, port_size);
            if (!copy_len(name, name_size, host, static_cast<size_t>(colon - host)))
                return fail(kHostBadAddress, name, name_size, port, port_size);
        } else if (!copy_len(name, name_size, host, strlen(host))) {
            return fail(kHostBadAddress, name, name_size, port, port_size);
        }
    }
    // A valid port has at most 5 digits; the default is the caller's.
    if (!copy_len(port, port_size, port_text, strlen(port_text)))
        return fail(kHostBadPort, name, name_size, port, port_size);
    // Leading zeros are dropped, so "host:080" connects to 80.
    if (port_text != default_port) {
        unsigned v = 0;
        for (const char *p = port_text; *p; p++)
            v = v * 10 + static_cast<unsigned>(*p - '0');
        snprintf(port, port_size, "%u", v);
    }
    return kHostOk;
}

int is_ip_literal(const char *name) {
    struct in_addr a4;
    return inet_pton(AF_INET, name, &a4) == 1 || is_v6(name);
}

char *join_host_port(const char *name, const char *port, char *out, size_t size) {
    bool v6 = strchr(name, ':') != nullptr;
    if (size) snprintf(out, size, "%s%s%s:%s", v6 ? "[" : "", name, v6 ? "]" : "", port);
    return out;
}
