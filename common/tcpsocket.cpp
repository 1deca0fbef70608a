#include "tcpsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "helpfunc.h"

namespace {

// More addresses than this are not tried: a name with so many that the
// first sixteen all fail is not going to answer.
enum { kMaxAddresses = 16 };

// ----- The memo of addresses that answered

bool same_address(const struct addrinfo *ai, const t_addr_memo_slot *slot) {
    return ai->ai_addrlen == slot->addr_len &&
           memcmp(ai->ai_addr, &slot->addr, slot->addr_len) == 0;
}

// The slot of memo (may be null) that holds name and port, or -1.
int memo_find(const t_addr_memo *memo, const char *name, const char *port) {
    if (!memo) return -1;
    for (int i = 0; i < memo->used; i++) {
        const t_addr_memo_slot *s = &memo->slot[i];
        if (strcasecmp(s->name, name) == 0 && strcmp(s->port, port) == 0) return i;
    }
    return -1;
}

// Remember ai as the address of name and port. A name or port too long
// for a slot is not remembered.
void memo_keep(t_addr_memo *memo, const char *name, const char *port, const struct addrinfo *ai) {
    if (!memo || strlen(name) >= kAddrMemoNameSize || strlen(port) >= sizeof memo->slot[0].port ||
        ai->ai_addrlen > sizeof memo->slot[0].addr)
        return;
    int i = memo_find(memo, name, port);
    if (i < 0) {
        i = memo->used < kAddrMemoSlots ? memo->used++ : memo->next;
        memo->next = (i + 1) % kAddrMemoSlots;
    }
    t_addr_memo_slot *s = &memo->slot[i];
    strcpymax(s->name, name, sizeof s->name);
    strcpymax(s->port, port, sizeof s->port);
    memset(&s->addr, 0, sizeof s->addr);
    memcpy(&s->addr, ai->ai_addr, ai->ai_addrlen);
    s->addr_len = ai->ai_addrlen;
}

// The resolved addresses in the order they are tried, into out (at most
// kMaxAddresses): the remembered one first, then the two families taking
// turns, beginning with the family the resolver put first (RFC 8305,
// section 4). Returns their number.
int order_addresses(const struct addrinfo *res, const t_addr_memo_slot *known,
                    const struct addrinfo **out) {
    const struct addrinfo *first[kMaxAddresses], *other[kMaxAddresses];
    int n = 0, nf = 0, no = 0;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (known && n == 0 && same_address(ai, known))
            out[n++] = ai;
        else if (ai->ai_family == res->ai_family && nf < kMaxAddresses)
            first[nf++] = ai;
        else if (ai->ai_family != res->ai_family && no < kMaxAddresses)
            other[no++] = ai;
    }
    for (int i = 0; n < kMaxAddresses && (i < nf || i < no); i++) {
        if (i < nf) out[n++] = first[i];
        if (i < no && n < kMaxAddresses) out[n++] = other[i];
    }
    return n;
}

// ----- The race of connection attempts

struct t_attempt {
    int fd;          // a socket whose connect is in progress
    long long ends;  // when its idle time runs out, 0 for never
    int index;       // its address's place in the order
};

struct t_race {
    t_attempt open[kMaxAddresses];
    int count;    // attempts in progress
    int started;  // addresses tried so far
    bool made_socket;
};

enum { kAttemptFailed, kAttemptPending, kAttemptConnected };

// Begin connecting to the race's next address. Returns kAttemptPending
// (the attempt is added), kAttemptConnected (the socket in *fd), or
// kAttemptFailed (errno in s->error).
int start_attempt(t_socket *s, t_race *race, const struct addrinfo *ai, int *fd) {
    int index = race->started++;
    int sock =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (sock < 0) {
        s->error = errno;
        return kAttemptFailed;
    }
    race->made_socket = true;
    if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
        *fd = sock;
        return kAttemptConnected;
    }
    if (errno != EINPROGRESS) {
        s->error = errno;
        close(sock);
        return kAttemptFailed;
    }
    long long ends = s->idle_ms < 0 ? 0 : monotonic_ms() + s->idle_ms;
    race->open[race->count++] = t_attempt{sock, ends, index};
    return kAttemptPending;
}

// Close every attempt of race but the one at keep (-1 for all).
void close_attempts(t_race *race, int keep) {
    for (int i = 0; i < race->count; i++)
        if (i != keep) close(race->open[i].fd);
    race->count = 0;
}

void drop_attempt(t_race *race, int i) {
    close(race->open[i].fd);
    race->open[i] = race->open[--race->count];
}

// Milliseconds to wait for the race's next event: an attempt's end, the
// start of the next attempt (when start_at is not 0) or the deadline; -1
// for no limit.
int race_wait_ms(const t_socket *s, const t_race *race, long long start_at, long long now) {
    long long until = start_at;
    for (int i = 0; i < race->count; i++)
        if (race->open[i].ends && (!until || race->open[i].ends < until))
            until = race->open[i].ends;
    if (s->deadline > 0 && (!until || s->deadline < until)) until = s->deadline;
    if (!until) return -1;
    long long left = until < now ? 0 : until - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Wait for the attempts of race up to wait_ms. Returns the place in the
// race of the one that connected, or -1; failed and timed-out attempts are
// dropped, their errno in s->error, and *failed set when one failed.
int race_step(t_socket *s, t_race *race, int wait_ms, bool *failed) {
    *failed = false;
    struct pollfd p[kMaxAddresses];
    for (int i = 0; i < race->count; i++)
        p[i] = pollfd{race->open[i].fd, POLLOUT, 0};
    int r = poll(p, static_cast<nfds_t>(race->count), wait_ms);
    if (r < 0) {
        if (errno == EINTR) return -1;
        s->error = errno;
        close_attempts(race, -1);
        return -1;
    }
    long long now = monotonic_ms();
    for (int i = race->count - 1; i >= 0; i--) {
        if (p[i].revents) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == 0) return i;
            s->error = err;
            *failed = true;
            drop_attempt(race, i);
        } else if (race->open[i].ends && now >= race->open[i].ends) {
            s->error = ETIMEDOUT;
            drop_attempt(race, i);
        }
    }
    return -1;
}

// Race connection attempts over the n addresses of order. Returns kNetOk
// with s->fd connected (blocking) and the winner's place in order in *won,
// or kNetNoSocket / kNetNoConnect.
int connect_race(t_socket *s, const struct addrinfo *const *order, int n, int *won) {
    t_race race;
    race.count = race.started = 0;
    race.made_socket = false;
    long long start_at = monotonic_ms();  // when the next attempt begins
    for (;;) {
        long long now = monotonic_ms();
        if (s->deadline > 0 && now >= s->deadline) {
            s->deadline_hit = 1;
            s->error = ETIMEDOUT;
            close_attempts(&race, -1);
            break;
        }
        if (race.started < n && (race.count == 0 || now >= start_at)) {
            int index = race.started;
            int fd = -1;
            int a = start_attempt(s, &race, order[index], &fd);
            // A failure makes way for the next address at once.
            start_at = a == kAttemptFailed ? now : now + kConnectHeadStartMs;
            if (a != kAttemptConnected) continue;
            close_attempts(&race, -1);
            s->fd = fd;
            *won = index;
            break;
        }
        if (race.count == 0) break;  // every address failed
        int wait = race_wait_ms(s, &race, race.started < n ? start_at : 0, now);
        bool failed = false;
        int w = race_step(s, &race, wait, &failed);
        if (failed) start_at = monotonic_ms();
        if (w < 0) continue;
        s->fd = race.open[w].fd;
        *won = race.open[w].index;
        close_attempts(&race, w);
        break;
    }
    if (s->fd < 0) return race.made_socket ? kNetNoConnect : kNetNoSocket;
    int flags = fcntl(s->fd, F_GETFL);
    if (flags < 0 || fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        s->error = errno;
        close(s->fd);
        s->fd = -1;
        return kNetNoConnect;
    }
    return kNetOk;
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
    s->error = 0;
}

void addr_memo_init(t_addr_memo *memo) {
    memset(memo, 0, sizeof *memo);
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
        if (errno != EINTR) {
            s->error = errno;
            return -1;
        }
    }
}

int sock_connect(t_socket *s, const char *name, const char *port, t_addr_memo *memo) {
    s->error = 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, port, &hints, &res) != 0 || !res) return kNetNoHost;
    const struct addrinfo *order[kMaxAddresses];
    int known = memo_find(memo, name, port);
    int n = order_addresses(res, known < 0 ? nullptr : &memo->slot[known], order);
    int won = -1;
    int r = connect_race(s, order, n, &won);
    if (r == kNetOk) memo_keep(memo, name, port, order[won]);
    freeaddrinfo(res);
    return r;
}

ssize_t sock_recv(t_socket *s, void *buf, size_t len) {
    int w = sock_wait(s, POLLIN);
    if (w <= 0) return w == 0 ? kConnTimedOut : kConnFailed;
    for (;;) {
        ssize_t n = recv(s->fd, buf, len, 0);
        if (n > 0) return n;
        if (n == 0) return kConnEnded;
        if (errno != EINTR) {
            s->error = errno;
            return kConnFailed;
        }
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
