// One client connection: a TCP socket (tcpsocket.h) and the stream its data
// passes through, the socket itself unless a layer such as TLS (tls.h) has
// put its own stream on top. The connection only calls the stream's entries
// and knows no layer by name. Plain connections behave exactly as the bare
// socket calls did: the same bytes go out in the same way.
#ifndef VELTO_NETCONN_H
#define VELTO_NETCONN_H

#include <stddef.h>
#include <sys/types.h>

#include "tcpsocket.h"

struct t_conn;

// The entries of a stream. A layer's entries reach the socket below through c
// itself: a t_conn is its t_socket.
struct t_stream {
    // One receive: the byte count, or kConnEnded, kConnFailed, kConnTimedOut or kConnCut.
    ssize_t (*recv)(struct t_conn *c, void *buf, size_t len);
    // Send all len bytes: 0, or -1 when they could not all be sent.
    int (*send)(struct t_conn *c, const void *buf, size_t len);
    // Tell the peer that nothing more comes, without waiting for its answer.
    void (*end_sending)(struct t_conn *c);
    // Free the stream's own state (layer); the socket stays open.
    void (*release)(struct t_conn *c);
};

// A connection is its socket (fd, time-outs, deadline_hit), with a stream on top.
struct t_conn : t_socket {
    const struct t_stream *stream;  // never null: the plain socket's or a layer's
    void *layer;                    // the state of the layer's stream, null for plain
    int state;                      // kConn* of the last receive that brought no data
};

// Make c an unconnected, plain connection with the given idle time-out and deadline.
void conn_init(struct t_conn *c, int idle_ms, long long deadline);

// Connect c to name (any address family, racing its addresses, the one memo remembers first;
// memo may be null): kNetOk, or kNetNoHost / kNetNoSocket / kNetNoConnect with errno in c->error.
int conn_open(struct t_conn *c, const char *name, const char *port, struct t_addr_memo *memo);

// Put stream (with its state layer) on top of c's plain socket.
void conn_push_stream(struct t_conn *c, const struct t_stream *stream, void *layer);

// One receive: the byte count, or kConnEnded, kConnFailed, kConnTimedOut or kConnCut (kept in
// c->state).
ssize_t conn_recv(struct t_conn *c, void *buf, size_t len);

// Send all len bytes, never raising SIGPIPE: 0, or -1 when they could not all be sent.
int conn_send(struct t_conn *c, const void *buf, size_t len);

// One line, LF kept, of at most size - 1 bytes: buf, or null at an end before it or a failure.
char *conn_gets(struct t_conn *c, char *buf, int size);

// Close c at once (its stream's end, such as a TLS close_notify, sent but not waited for).
void conn_close(struct t_conn *c);

// End sending, discard what the peer still sends until it closes or a wait times out, close c.
void conn_drain_close(struct t_conn *c);

#endif
