// The bottom of a client connection: one TCP socket, with an idle time-out
// for every wait and an optional deadline for the whole exchange. It knows
// nothing of what is carried over it (netconn.h puts a stream on top).
#ifndef VELTO_TCPSOCKET_H
#define VELTO_TCPSOCKET_H

#include <stddef.h>
#include <sys/types.h>

// What ended a receive that brought no data.
enum { kConnEnded = 0, kConnFailed = -1, kConnTimedOut = -2 };
// Results of connecting.
enum { kNetOk = 0, kNetNoSocket = 1, kNetNoHost = 2, kNetNoConnect = 3 };

struct t_socket {
    int fd;              // the connected socket, -1 when none
    int idle_ms;         // longest wait for one step, -1 for none
    long long deadline;  // monotonic_ms() by which all must be done, 0 for none
    char deadline_hit;   // a wait ended because the deadline had come
};

// Milliseconds of the monotonic clock.
long long monotonic_ms(void);

// Make s an unconnected socket with the given idle time-out and deadline.
void sock_init(struct t_socket *s, int idle_ms, long long deadline);

// Wait for events (POLLIN, POLLOUT) within the time-outs: 1 ready, 0 timed out, -1 failed.
int sock_wait(struct t_socket *s, short events);

// Connect to name's addresses in turn: kNetOk, or kNetNoHost / kNetNoSocket / kNetNoConnect.
int sock_connect(struct t_socket *s, const char *name, const char *port);

// One receive after a wait: the byte count, or kConnEnded, kConnFailed or kConnTimedOut.
ssize_t sock_recv(struct t_socket *s, void *buf, size_t len);

// Send all len bytes without a wait and without SIGPIPE: 0, or -1 when not all went out.
int sock_send(struct t_socket *s, const void *buf, size_t len);

// Shut s down for sending (nothing when it is not connected).
void sock_end_sending(struct t_socket *s);

// Close s's socket, if any; s is then unconnected.
void sock_close(struct t_socket *s);

#endif
