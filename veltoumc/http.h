// veltoumc: the HTTP/1.0 download client (GET with optional Basic
// authentication, and the server's download form), over plain TCP or TLS,
// directly or through an HTTP proxy. The top of the client: uses its units
// (download_result, http_encode, http_route, http_reply, timeouts), settings
// (the connection part of the record) and common/, nothing of the update
// index, the mirror or the main flow.
#ifndef VELTO_VELTOUMC_HTTP_H
#define VELTO_VELTOUMC_HTTP_H

#include "download_result.h"

struct t_block_watch;
struct t_net_setup;

// Longest replies: the index (a few KiB in practice), and a package (a
// signed 32-bit payload size and its header).
const long long kMaxIndexBytes = 16LL << 20;
const long long kMaxPackageBytes = 0x7fffffffLL + (1LL << 20);

// Where one request goes.
struct t_http_target {
    int scheme;                  // kSchemeHttp or kSchemeHttps
    const char *host;            // "name", "name:port", "[v6]" or "[v6]:port", sent as Host
    long long max_body;          // a longer body fails the download
    const t_net_setup *net;      // proxy, CA file and time limits of the run
    const t_block_watch *watch;  // sees each block of the body as it is written, or null
};

// Fetch path from target by GET into file, with Basic authentication when
// user is not null or empty; through a proxy when the target's settings or
// the environment name one. Returns a result code, its cause (if the client
// could name one) in cause (may be null); on any failure no file is left
// behind.
int http_get(const t_http_target *target, const char *path, const char *user, const char *password,
             const char *file, t_dl_cause *cause);

// Fetch the package dir+name from target through the server's download
// form, posting user and password, into file. Returns a result code, its
// cause in cause (may be null); on any failure no file is left behind.
int http_form(const t_http_target *target, const char *dir, const char *name, const char *user,
              const char *password, const char *file, t_dl_cause *cause);

// http_get over plain HTTP from host ("name" or "name:port"), bodies up to
// kMaxPackageBytes, with the connection defaults (set_default_net), the
// cause not kept. Returns a result code; on any
// failure no file is left behind.
int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file);

// http_form over plain HTTP, likewise. Returns a result code; on any failure
// no file is left behind.
int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file);

#endif
