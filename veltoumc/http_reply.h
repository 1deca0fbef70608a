// veltoumc: reading the reply to one request: its lines, the status line
// (interim replies passed over) and the status rules of the two
// operations, the header (the body's length, the form's content type, a
// refused redirect or encoding, the validators and the range of a part) and
// the body, exactly as long as the reply says, written into the local file
// or after the part of it kept from before; and why a receive ended, as a
// failure's cause. Uses download_result, progress, timeouts and common/.
#ifndef VELTO_VELTOUMC_HTTP_REPLY_H
#define VELTO_VELTOUMC_HTTP_REPLY_H

#include <stdint.h>

struct t_block_watch;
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
    const char *proxy;           // the proxy a plain request goes through, or null
    bool proxy_credentials;      // the request carries the proxy's credentials
    bool range_asked;            // the request asked for a range: a 206 may answer it
    long long offset;            // bytes of the local file that stay, the body following them
                                 // (the range a 206 brings); 0: the file is written anew
    bool keep_partial;           // a body that breaks off leaves what arrived in the file
    const t_block_watch *watch;  // sees each block of the body as it is written, or null
};

enum { kValidatorSize = 256 };

// What a reply header told.
struct t_reply {
    int32_t status;      // the final status, 0 when none was read
    int32_t announced;   // the last "Content-Length:", exactly so (GET only), -1 when none
    long long length;    // the body's length: the last Content-Length, any case; -1 when none
    char encoding[256];  // the first encoding named for the body ("Content-Encoding: gzip"), or
                         // empty
    char etag[kValidatorSize];           // the ETag field's value, or empty
    char last_modified[kValidatorSize];  // the Last-Modified field's value, or empty
    long long range_first;  // "Content-Range: bytes FIRST-LAST/WHOLE" of a 206, -1 when none
    long long range_last;   // or unreadable
    long long range_whole;
};

// Read one reply line into line (size bytes) and remove its line end.
// Returns 1, 0 when the stream ended or a receive failed (see c->state), or
// -1 when the line does not fit.
int reply_line(t_conn *c, char *line, int size);

// The status of a first line "HTTP/x.y nnn": returns 1 and sets *status,
// or 0 when the line is no status line.
int parse_status_line(const char *line, int32_t *status);

// Read the reply header by the rules of transfer, interim (1xx) replies
// passed over; status 204, a 206 to a request that asked for no range, an
// encoded body and a body announced longer than max_body are refused.
// Returns kDownloadOk with *reply filled (its fields set to none first, its
// status set also on a failure), or a result code with its cause in cause
// (may be null) and c closed.
int read_header(t_conn *c, const t_transfer *transfer, t_reply *reply, t_dl_cause *cause);

// Receive the body into file (opened only now, so no failure before leaves
// a file), after the transfer's offset bytes of it, showing the progress,
// within the transfer's deadline: exactly the length reply gives, else to
// the end of the stream (a TLS stream cut without close_notify then fails);
// the file may not pass max_body. Closes c. Returns kDownloadOk, or a result
// code with its cause in cause (may be null) and the file removed, unless
// the transfer keeps a partial file. *in_file (may be null) receives the
// bytes the file holds at the end.
int read_body(t_conn *c, const char *file, const t_transfer *transfer, const t_reply *reply,
              long long *in_file, t_dl_cause *cause);

// Name in cause as the cause of r why the last receive of c ended: the
// deadline, the idle time-out, a cut TLS stream, the system's reason of a
// failure, or the close.
void note_receive_end(const t_conn *c, t_dl_cause *cause, int r);

// Read one line (LF kept) of at most size - 1 bytes from sock, within the
// idle time-out the environment sets. Returns buf, or null when the stream
// ended before any byte of the line, or when a receive failed or timed out.
char *sockgets(char *buf, int size, int sock);

// Shut sock down for sending, read and discard what the peer still sends
// until it closes, then close sock.
void shutdown_socket(int sock);

#endif
