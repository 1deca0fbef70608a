// veltoumc: the HTTP/1.0 download client (GET with optional Basic
// authentication, and the server's download form), over plain TCP or TLS,
// directly or through an HTTP proxy. Uses settings and common/ only,
// nothing of the update index, the mirror or the main flow.
#ifndef VELTO_VELTOUMC_HTTP_H
#define VELTO_VELTOUMC_HTTP_H

// Result codes of the two download operations; each indexes dlu_result_txt.
enum {
    kDluOk = 0,
    kDluReserved = 1,
    kDluNoSocket = 2,
    kDluHostNotFound = 3,
    kDluCannotConnect = 4,
    kDluBadReply = 5,
    kDluDownloadError = 6,
    kDluNotFound = 7,
    kDluAuthFailed = 8,
    kDluServerError = 9,
    kDluMalformedUrl = 10,
    kDluTlsFailed = 11,      // no TLS session could be set up
    kDluCertUntrusted = 12,  // the server's certificate chain is not trusted
    kDluCertWrongHost = 13,  // the certificate is valid, but for another host
    kDluResults = 14
};

// The texts of the result codes, indexed by the code.
extern const char *const dlu_result_txt[kDluResults];

// The text of result code r; a code outside the table reads as
// "error downloading". Never fails.
const char *dlu_result_text(int r);

// The text to show for result r of the last download operation: its text
// followed by ": " and the cause when the operation named one (the host not
// found, the refused redirect, the certificate's fault, ...), else
// dlu_result_text(r). Never fails.
const char *dlu_failure_text(int r);

// Forget the cause named last (a new download begins). Returns nothing.
void dlu_clear_cause(void);

// Name the cause of the failure the caller is about to return (printf
// style; the result's own text is put in front). Returns nothing.
void dlu_set_cause(int r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Idle time-out of connect and of every receive, in seconds, unless the
// environment variable VELTOUMC_TIMEOUT gives another (0: wait forever).
enum { kDefaultTimeoutSeconds = 300 };

// The whole of one download must be done within VELTOUMC_DEADLINE seconds
// (default below; 0: no deadline) plus the time its body takes at
// kDeadlineFloorRate bytes a second, its announced length or the bytes
// received, whichever is more. Past that it ends like a time-out.
enum { kDefaultDeadlineSeconds = 300, kDeadlineFloorRate = 16384 };

// Longest replies: the index (a few KiB in practice), and a package (a
// signed 32-bit payload size and its header).
const long long kMaxIndexBytes = 16LL << 20;
const long long kMaxPackageBytes = 0x7fffffffLL + (1LL << 20);

// Where one request goes.
struct t_http_target {
    int scheme;          // kSchemeHttp or kSchemeHttps
    const char *host;    // "name", "name:port", "[v6]" or "[v6]:port", sent as Host
    long long max_body;  // a longer body fails the download
};

// Fetch path from target by GET into file, with Basic authentication when
// user is not null or empty; through a proxy when the settings or the
// environment name one. Returns a result code; on any failure no file is
// left behind.
int http_get(const t_http_target *target, const char *path, const char *user, const char *password,
             const char *file);

// Fetch the package dir+name from target through the server's download
// form, posting user and password, into file. Returns a result code; on any
// failure no file is left behind.
int http_form(const t_http_target *target, const char *dir, const char *name, const char *user,
              const char *password, const char *file);

// http_get over plain HTTP from host ("name" or "name:port"), bodies up to
// kMaxPackageBytes. Returns a result code; on any failure no file is left
// behind.
int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file);

// http_form over plain HTTP, likewise. Returns a result code; on any failure
// no file is left behind.
int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file);

// Show the progress of a transfer on the current line: done bytes of total
// (-1: unknown); done -1 ends the display. Standard output is flushed at
// most every 100 ms, and at the end. Returns nothing.
void download_update_callback(int done, int total);

// Base64 of in_len bytes of in into out (out_size bytes), NUL-terminated,
// length in *out_len. Returns 0, or -1 with nothing written when a pointer
// is null or out_size is below L + 2 + L / 76 (L the text's length).
int encode_base64(const unsigned char *in, unsigned in_len, char *out, unsigned out_size,
                  unsigned *out_len);

// Read one line (LF kept) of at most size - 1 bytes from sock. Returns buf,
// or null when the stream ended before any byte of the line, or when a
// receive failed or timed out.
char *sockgets(char *buf, int size, int sock);

// Shut sock down for sending, read and discard what the peer still sends
// until it closes, then close sock. Returns nothing.
void shutdown_socket(int sock);

#endif
