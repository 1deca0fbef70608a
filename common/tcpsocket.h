// The bottom of a client connection: one TCP socket, with an idle time-out
// for every wait and an optional deadline for the whole exchange. It knows
// nothing of what is carried over it (netconn.h puts a stream on top).
#ifndef VELTO_TCPSOCKET_H
#define VELTO_TCPSOCKET_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

// What ended a receive that brought no data: an orderly end, a failure
// (errno in error), a time-out, or an end that the stream's own rules call
// a cut (a TLS stream closed without its close_notify).
enum { kConnEnded = 0, kConnFailed = -1, kConnTimedOut = -2, kConnCut = -3 };
// Results of connecting.
enum { kNetOk = 0, kNetNoSocket = 1, kNetNoHost = 2, kNetNoConnect = 3 };

// How long an attempt to connect to one address has the field to itself
// before the next address is tried beside it (RFC 8305's connection
// attempt delay).
enum { kConnectHeadStartMs = 250 };

struct t_socket {
    int fd;              // the connected socket, -1 when none
    int idle_ms;         // longest wait for one step, -1 for none
    long long deadline;  // monotonic_ms() by which all must be done, 0 for none
    char deadline_hit;   // a wait ended because the deadline had come
    int error;           // errno of the last failed step, 0 when none
};

// The address that answered for a name and port, kept by a run so that its
// later connections try it first: a dead address of the name is then paid
// for once a run, not once a download. The run owns it and passes it down.
enum { kAddrMemoSlots = 8, kAddrMemoNameSize = 256 };
struct t_addr_memo_slot {
    char name[kAddrMemoNameSize];
    char port[8];
    struct sockaddr_storage addr;
    socklen_t addr_len;
};
struct t_addr_memo {
    struct t_addr_memo_slot slot[kAddrMemoSlots];
    int used;  // slots filled
    int next;  // the slot replaced when all are filled
};

// Milliseconds of the monotonic clock.
long long monotonic_ms(void);

// Make s an unconnected socket with the given idle time-out and deadline.
void sock_init(struct t_socket *s, int idle_ms, long long deadline);

// An empty memo.
void addr_memo_init(struct t_addr_memo *memo);

// Wait for events (POLLIN, POLLOUT) within the time-outs: 1 ready, 0 timed out, -1 failed.
int sock_wait(struct t_socket *s, short events);

// Connect to name's addresses, the one memo remembers for name and port
// first (memo may be null), each further one kConnectHeadStartMs after the
// one before unless that failed sooner, earlier attempts kept open; the
// first to connect wins and memo remembers it. Each attempt may take the
// idle time-out, all of them together end at the deadline. Returns kNetOk,
// or kNetNoHost / kNetNoSocket / kNetNoConnect with the reason's errno in
// s->error (ETIMEDOUT when the time ran out, deadline_hit set for the
// deadline).
int sock_connect(struct t_socket *s, const char *name, const char *port, struct t_addr_memo *memo);

// One receive after a wait: the byte count, or kConnEnded, kConnFailed (errno in s->error) or
// kConnTimedOut.
ssize_t sock_recv(struct t_socket *s, void *buf, size_t len);

// Send all len bytes without a wait and without SIGPIPE: 0, or -1 when not all went out.
int sock_send(struct t_socket *s, const void *buf, size_t len);

// Shut s down for sending (nothing when it is not connected).
void sock_end_sending(struct t_socket *s);

// Close s's socket, if any; s is then unconnected.
void sock_close(struct t_socket *s);

#endif
