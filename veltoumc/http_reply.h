// veltoumc: reading the reply to one request: its lines, the status line
// and the status rules of the two operations, the header (the announced
// length, the form's content type, a refused redirect) and the body,
// written into the local file. Uses download_result, progress, timeouts and
// common/.
#ifndef VELTO_VELTOUMC_HTTP_REPLY_H
#define VELTO_VELTOUMC_HTTP_REPLY_H

#include <stdint.h>

struct t_conn;
struct t_dl_cause;
struct t_timeouts;

// A reply header of more lines than this is not read on: it may be endless.
enum { kMaxHeaderLines = 100 };

// The rules and limits of one transfer.
struct t_transfer {
    bool form;                   // the download form's rules, else GET's
    long long max_body;          // a longer body fails the download
    long long start;             // monotonic_ms() when the download began
    const t_timeouts *timeouts;  // for the deadline
};

// What a reply header told.
struct t_reply {
    int32_t announced;  // the last Content-Length (GET only), -1 when none
    long long length;   // the same as a 64-bit count, both operations
};

// Read one reply line into line (size bytes) and remove its line end.
// Returns 1, 0 when the stream ended or a receive failed (see c->state), or
// -1 when the line does not fit.
int reply_line(t_conn *c, char *line, int size);

// The status of a first line "HTTP/x.y nnn": returns 1 and sets *status,
// or 0 when the line is no status line.
int parse_status_line(const char *line, int32_t *status);

// Read the reply header by the rules of transfer; a body announced longer
// than its max_body is refused. Returns kDownloadOk with *reply filled, or a
// result code with its cause in cause (may be null) and c closed.
int read_header(t_conn *c, const t_transfer *transfer, t_reply *reply, t_dl_cause *cause);

// Receive the body into file (opened only now, so no failure before leaves
// a file), showing the progress, within the transfer's deadline; a GET body
// must reach its announced length, no body may pass max_body. Closes c.
// Returns kDownloadOk, or a result code with its cause in cause (may be null)
// and the file removed.
int read_body(t_conn *c, const char *file, const t_transfer *transfer, const t_reply *reply,
              t_dl_cause *cause);

// Read one line (LF kept) of at most size - 1 bytes from sock, within the
// idle time-out the environment sets. Returns buf, or null when the stream
// ended before any byte of the line, or when a receive failed or timed out.
char *sockgets(char *buf, int size, int sock);

// Shut sock down for sending, read and discard what the peer still sends
// until it closes, then close sock.
void shutdown_socket(int sock);

#endif
