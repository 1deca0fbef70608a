// The host text of a URL or of the server setting: "name", "name:port",
// "[v6 address]" or "[v6 address]:port", split into the name to resolve and
// the port to connect to.
#ifndef VELTO_HOSTPORT_H
#define VELTO_HOSTPORT_H

#include <stddef.h>

enum { kHostOk = 0, kHostBadPort = 1, kHostBadAddress = 2 };

// Split host into name (brackets removed) and port (default_port when the
// text names none). A port is 1 to 5 digits of value 1 to 65535; a
// bracketed part must be an IPv6 address; a text with more than one colon
// and no brackets is taken whole as an IPv6 address. Returns kHostOk,
// kHostBadPort or kHostBadAddress (also when a part does not fit); name and
// port are then empty.
int split_host_port(const char *host, const char *default_port, char *name, size_t name_size,
                    char *port, size_t port_size);

// name and port joined as "name:port", an IPv6 address in brackets, into
// out (size bytes, cut). Returns out.
char *join_host_port(const char *name, const char *port, char *out, size_t size);

// 1 when name is an IPv4 or IPv6 address literal (no brackets), else 0.
int is_ip_literal(const char *name);

#endif
