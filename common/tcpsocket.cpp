#include "tcpsocket.h"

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

namespace {

// Connect the socket in s->fd to sa within the time-outs. Returns 0 or -1.
int connect_waiting(t_socket *s, const struct sockaddr *sa, socklen_t sa_len) {
    int flags = fcntl(s->fd, F_GETFL);
    if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (connect(s->fd, sa, sa_len) < 0) {
        if (errno != EINPROGRESS) return -1;
        if (sock_wait(s, POLLOUT) != 1) return -1;
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err != 0) return -1;
    }
    return fcntl(s->fd, F_SETFL, flags) < 0 ? -1 : 0;
}

}  // namespace

long long monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sock_init(t_socket *s, int idle_ms, long long deadline) {
    s->fd = -1;
    s->idle_ms = idle_ms;
    s->deadline = deadline;
    s->deadline_hit = 0;
}

int sock_wait(t_socket *s, short events) {
    struct pollfd p = {s->fd, events, 0};
    for (;;) {
        int timeout = s->idle_ms;
        bool by_deadline = false;
        if (s->deadline > 0) {
            long long left = s->deadline - monotonic_ms();
            if (left < 0) left = 0;
            if (timeout < 0 || left < timeout) {
                timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
                by_deadline = true;
            }
        }
        int r = poll(&p, 1, timeout);
        if (r > 0) return 1;
        if (r == 0) {
            if (by_deadline) s->deadline_hit = 1;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int sock_connect(t_socket *s, const char *name, const char *port) {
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
        s->fd = sock.get();
        if (connect_waiting(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            sock.release();
            result = kNetOk;
            break;
        }
        s->fd = -1;
        if (s->deadline_hit) break;  // no time left for the next address
    }
    freeaddrinfo(res);
    return result;
}

ssize_t sock_recv(t_socket *s, void *buf, size_t len) {
    int w = sock_wait(s, POLLIN);
    if (w <= 0) return w == 0 ? kConnTimedOut : kConnFailed;
    for (;;) {
        ssize_t n = recv(s->fd, buf, len, 0);
        if (n > 0) return n;
        if (n == 0) return kConnEnded;
        if (errno != EINTR) return kConnFailed;
    }
}

int sock_send(t_socket *s, const void *buf, size_t len) {
    // No wait: a short request fits the socket buffer. MSG_NOSIGNAL keeps a
    // peer that already closed from killing the program with SIGPIPE.
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(s->fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

void sock_end_sending(t_socket *s) {
    if (s->fd >= 0) shutdown(s->fd, SHUT_WR);
}

void sock_close(t_socket *s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
}
