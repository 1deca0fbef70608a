// One client connection over TCP, plain or with TLS on top (tls.h), with an
// idle time-out for every wait and an optional deadline for the whole
// exchange. Plain connections behave exactly as the bare socket calls did:
// the same bytes go out in the same way.
#ifndef VELTO_NETCONN_H
#define VELTO_NETCONN_H

#include <stddef.h>
#include <sys/types.h>

struct ssl_st;

// What ended the last receive that brought no data.
enum { kConnEnded = 0, kConnFailed = -1, kConnTimedOut = -2 };
// Results of conn_open.
enum { kNetOk = 0, kNetNoSocket = 1, kNetNoHost = 2, kNetNoConnect = 3 };

struct t_conn {
    int fd;              // the connected socket, -1 when none
    struct ssl_st *ssl;  // the TLS session on fd, null for plain
    int idle_ms;         // longest wait for one step, -1 for none
    long long deadline;  // monotonic_ms() by which all must be done, 0 for none
    int state;           // kConn* of the last receive that brought no data
    char deadline_hit;   // a wait ended because the deadline had come
};

// Milliseconds of the monotonic clock. Never fails.
long long monotonic_ms(void);

// An unconnected c with the given idle time-out and deadline. Returns
// nothing.
void conn_init(struct t_conn *c, int idle_ms, long long deadline);

// Wait until c's socket is ready for events (POLLIN, POLLOUT), at most the
// idle time-out and never past the deadline (then deadline_hit is set).
// Returns 1 when ready, 0 on time-out, -1 on failure.
int conn_wait(struct t_conn *c, short events);

// Resolve name (any address family) and connect to its addresses in turn,
// each within the idle time-out, until one answers. Returns kNetOk with
// c->fd connected, kNetNoHost when resolution fails, kNetNoSocket when no
// socket could be made, kNetNoConnect when no address connected.
int conn_open(struct t_conn *c, const char *name, const char *port);

// One receive of up to len bytes after waiting. Returns the byte count, or
// kConnEnded at the end of the stream, kConnFailed or kConnTimedOut (the
// same value is kept in c->state).
ssize_t conn_recv(struct t_conn *c, void *buf, size_t len);

// Send all len bytes; a peer that has closed never raises SIGPIPE. A plain
// send does not wait for time-outs (a short request fits the socket
// buffer). Returns 0, or -1 when the bytes could not all be sent.
int conn_send(struct t_conn *c, const void *buf, size_t len);

// Read one line (LF kept) of at most size - 1 bytes, a byte per receive, so
// nothing beyond the line is consumed. Returns buf, or null when the stream
// ended before any byte of the line, or when a receive failed or timed out.
char *conn_gets(struct t_conn *c, char *buf, int size);

// Close c at once (TLS: a close_notify is sent, not waited for). Returns
// nothing.
void conn_close(struct t_conn *c);

// Shut c down for sending, read and discard what the peer still sends
// until it closes (or a wait times out), then close c. Returns nothing.
void conn_drain_close(struct t_conn *c);

#endif
