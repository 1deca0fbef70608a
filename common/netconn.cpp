#include "netconn.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fileutil.h"
#include "tls.h"

namespace {

enum { kDiscardBlock = 512 };

// Connect the socket in c->fd to sa within the time-outs. Returns 0 or -1.
int connect_waiting(t_conn *c, const struct sockaddr *sa, socklen_t sa_len) {
    int flags = fcntl(c->fd, F_GETFL);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (connect(c->fd, sa, sa_len) < 0) {
        if (errno != EINPROGRESS) return -1;
        if (conn_wait(c, POLLOUT) != 1) return -1;
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err != 0) return -1;
    }
    return fcntl(c->fd, F_SETFL, flags) < 0 ? -1 : 0;
}

}  // namespace

long long monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void conn_init(t_conn *c, int idle_ms, long long deadline) {
    memset(c, 0, sizeof *c);
    c->fd = -1;
    c->idle_ms = idle_ms;
    c->deadline = deadline;
}

int conn_wait(t_conn *c, short events) {
    struct pollfd p = {c->fd, events, 0};
    for (;;) {
        int timeout = c->idle_ms;
        bool by_deadline = false;
        if (c->deadline > 0) {
            long long left = c->deadline - monotonic_ms();
            if (left < 0) left = 0;
            if (timeout < 0 || left < timeout) {
                timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
                by_deadline = true;
            }
        }
        int r = poll(&p, 1, timeout);
        if (r > 0) return 1;
        if (r == 0) {
            if (by_deadline) c->deadline_hit = 1;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int conn_open(t_conn *c, const char *name, const char *port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, port, &hints, &res) != 0 || !res) return kNetNoHost;
    int result = kNetNoSocket;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        UniqueFd sock(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!sock.valid()) continue;
        result = kNetNoConnect;
        c->fd = sock.get();
        if (connect_waiting(c, ai->ai_addr, ai->ai_addrlen) == 0) {
            sock.release();
            result = kNetOk;
            break;
        }
        c->fd = -1;
        if (c->deadline_hit) break;  // no time left for the next address
    }
    freeaddrinfo(res);
    return result;
}

ssize_t conn_recv(t_conn *c, void *buf, size_t len) {
    if (c->ssl) {
        ssize_t n = tls_recv(c, buf, len);
        if (n <= 0) c->state = static_cast<int>(n);
        return n;
    }
    int w = conn_wait(c, POLLIN);
    if (w <= 0) return c->state = w == 0 ? kConnTimedOut : kConnFailed;
    for (;;) {
        ssize_t n = recv(c->fd, buf, len, 0);
        if (n > 0) return n;
        if (n == 0) return c->state = kConnEnded;
        if (errno != EINTR) return c->state = kConnFailed;
    }
}

int conn_send(t_conn *c, const void *buf, size_t len) {
    if (c->ssl) return tls_send(c, buf, len);
    // MSG_NOSIGNAL keeps a peer that already closed from killing the
    // program with SIGPIPE.
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(c->fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

char *conn_gets(t_conn *c, char *buf, int size) {
    if (size < 1) return nullptr;
    int n = 0;
    while (n < size - 1) {
        char ch;
        ssize_t r = conn_recv(c, &ch, 1);
        if (r == 1) {
            buf[n++] = ch;
            if (ch == '\n') break;
            continue;
        }
        // A failure or time-out loses the line: it is never taken as data.
        if (r < 0 || n == 0) return nullptr;
        break;
    }
    buf[n] = 0;
    return buf;
}

void conn_close(t_conn *c) {
    if (c->ssl) tls_end(c);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

void conn_drain_close(t_conn *c) {
    if (c->ssl) tls_notify_close(c);
    if (c->fd >= 0) shutdown(c->fd, SHUT_WR);
    char discard[kDiscardBlock];
    while (c->fd >= 0 && conn_recv(c, discard, sizeof discard) > 0) {
    }
    conn_close(c);
}
