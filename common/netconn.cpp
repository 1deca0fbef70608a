#include "netconn.h"

namespace {

enum { kDiscardBlock = 512 };

// The plain stream: the socket itself.
ssize_t plain_recv(t_conn *c, void *buf, size_t len) {
    return sock_recv(c, buf, len);
}

int plain_send(t_conn *c, const void *buf, size_t len) {
    return sock_send(c, buf, len);
}

void plain_end_sending(t_conn *c) {
    sock_end_sending(c);
}

void plain_release(t_conn *) {}

const t_stream kPlainStream = {plain_recv, plain_send, plain_end_sending, plain_release};

}  // namespace

void conn_init(t_conn *c, int idle_ms, long long deadline) {
    sock_init(c, idle_ms, deadline);
    c->stream = &kPlainStream;
    c->layer = nullptr;
    c->state = kConnEnded;
}

int conn_open(t_conn *c, const char *name, const char *port, t_addr_memo *memo) {
    return sock_connect(c, name, port, memo);
}

void conn_push_stream(t_conn *c, const t_stream *stream, void *layer) {
    c->stream = stream;
    c->layer = layer;
}

ssize_t conn_recv(t_conn *c, void *buf, size_t len) {
    ssize_t n = c->stream->recv(c, buf, len);
    if (n <= 0) c->state = static_cast<int>(n);
    return n;
}

int conn_send(t_conn *c, const void *buf, size_t len) {
    return c->stream->send(c, buf, len);
}

char *conn_gets(t_conn *c, char *buf, int size) {
    if (size < 1) return nullptr;
    // A byte per receive, so that nothing beyond the line is consumed.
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
    c->stream->release(c);
    c->stream = &kPlainStream;
    c->layer = nullptr;
    sock_close(c);
}

void conn_drain_close(t_conn *c) {
    c->stream->end_sending(c);
    char discard[kDiscardBlock];
    while (c->fd >= 0 && conn_recv(c, discard, sizeof discard) > 0) {
    }
    conn_close(c);
}
