// veltoumc: the HTTP/1.0 download client (GET with optional Basic
// authentication, and the server's download form). Uses settings and
// common/ only, nothing of the update index, the mirror or the main flow.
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
    kDluResults = 11
};

// The texts of the result codes, indexed by the code.
extern const char *const dlu_result_txt[kDluResults];

// The text of result code r; a code outside the table reads as
// "error downloading". Never fails.
const char *dlu_result_text(int r);

// Idle time-out of connect and of every receive, in seconds, unless the
// environment variable VELTOUMC_TIMEOUT gives another (0: wait forever).
enum { kDefaultTimeoutSeconds = 300 };

// Fetch path from host ("name" or "name:port") by GET into file, with Basic
// authentication when user is not null or empty. Returns a result code; on
// any failure no file is left behind.
int download_http_file(const char *host, const char *path, const char *user, const char *password,
                       const char *file);

// Fetch the package dir+name through the server's download form, posting
// user and password, into file. Returns a result code; on any failure no
// file is left behind.
int download_update(const char *dir, const char *name, const char *host, const char *user,
                    const char *password, const char *file);

// Show the progress of a transfer on the current line: done bytes of total
// (-1: unknown); done -1 ends the display. Returns nothing.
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
