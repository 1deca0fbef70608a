// veltoumc: the HTTP/1.0 download client (GET with optional Basic
// authentication, and the server's download form), over plain TCP or TLS,
// directly or through an HTTP proxy. The top of the client: uses its units
// (download_result, http_encode, http_route, http_reply, timeouts), settings
// (the connection part of the record) and common/, nothing of the update
// index, the mirror or the main flow.
#ifndef VELTO_VELTOUMC_HTTP_H
#define VELTO_VELTOUMC_HTTP_H

#include "download_result.h"
#include "http_reply.h"

struct t_block_watch;
struct t_net_setup;

// Longest replies: the index (a few KiB in practice), and a package (a
// signed 32-bit payload size and its header).
const long long kMaxIndexBytes = 16LL << 20;
const long long kMaxPackageBytes = 0x7fffffffLL + (1LL << 20);

enum { kResumeWhySize = 200 };

// A GET that keeps what a broken transfer received, and continues a file
// kept so from an earlier try. Given: the bytes the file holds and the
// validator they came with; told: what the file holds now.
struct t_resume {
    long long have;                  // bytes of the file to continue, 0: none (a whole GET)
    char validator[kValidatorSize];  // the ETag (quoted) or else Last-Modified date of them
    long long whole;                 // the file's length as the index gives it, 0: unknown
    long long resumed;               // bytes kept from before, 0 when none were or it started over
    char restarted[kResumeWhySize];  // why bytes kept from before were dropped, or empty
    char got[kValidatorSize];        // the validator the file's bytes now came with, or empty:
                                     // then they cannot be continued
    long long in_file;               // bytes the file holds now, also after a failure
};

// Where one request goes.
struct t_http_target {
    int scheme;                  // kSchemeHttp or kSchemeHttps
    const char *host;            // "name", "name:port", "[v6]" or "[v6]:port", sent as Host
    long long max_body;          // a longer body fails the download
    const t_net_setup *net;      // proxy, CA file and time limits of the run
    t_resume *resume;            // GET: keep and continue a partial file, or null
    const t_block_watch *watch;  // sees each block of the body as it is written, or null
};

// Fetch path from target by GET into file, with Basic authentication when
// user is not null or empty; through a proxy when the target's settings or
// the environment name one. With the target's resume, bytes the file holds
// are asked for no more ("Range" from have on, "If-Range" the validator):
// a 206 of exactly that range with the same validator continues the file;
// a 200 replaces it; a 206 of another range or validator, or a 416, drops
// them and the file is fetched whole by a second request; and on a failure
// what arrived stays in the file. Returns a result code, its cause (if the
// client could name one) in cause (may be null); on any failure without
// resume no file is left behind.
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
