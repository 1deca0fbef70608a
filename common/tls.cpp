#include "tls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "hostport.h"
#include "netconn.h"
#include "tcpsocket.h"

namespace {

// ---- The socket below a session ---------------------------------------------

// What a session reads from its socket at most at once.
const size_t kReadAheadBytes = 256 * 1024;

// OpenSSL's own socket BIO writes with write(), and a peer that has closed
// would kill the program with SIGPIPE. The session's BIO does the socket
// BIO's work with recv() and send(MSG_NOSIGNAL) instead: no signal is
// raised, so none has to be held around every call, and the dispositions
// the program hands to what it starts stay its own.
int bio_fd(BIO *b) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

int bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), data, static_cast<size_t>(len), 0);
    if (n < 0 && would_block(errno)) BIO_set_retry_read(b);
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // so a cut stream is told from a slow one
    return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    return 0;
}

int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

// The method of the session's BIO, made once; null when OpenSSL has no room.
BIO_METHOD *socket_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto socket");
        if (m && (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
                  BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Put a BIO over the socket fd below ssl. Returns false when none can be had.
bool set_socket(SSL *ssl, int fd) {
    BIO_METHOD *m = socket_method();
    BIO *b = m ? BIO_new(m) : nullptr;
    if (!b) return false;
    BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, b, b);  // the session owns it now
    return true;
}

// ---- Sessions ----------------------------------------------------------------

void set_why(char *why, size_t size, const char *text) {
    if (size) snprintf(why, size, "%s", text);
}

// The reason of the last OpenSSL failure, or fallback.
const char *openssl_reason(const char *fallback) {
    unsigned long e = ERR_peek_last_error();
    const char *r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : fallback;
}

// Wait on the socket for what the session asked for (e from
// SSL_get_error). Returns 1 when ready, 0 on time-out, -1 when e is no wish
// to wait.
int wait_for(t_socket *s, int e) {
    if (e == SSL_ERROR_WANT_READ) return sock_wait(s, POLLIN);
    if (e == SSL_ERROR_WANT_WRITE) return sock_wait(s, POLLOUT);
    return -1;
}

// Why the handshake of ssl failed. Returns kTls* with the reason in why.
int handshake_failure(SSL *ssl, int e, char *why, size_t why_size) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
        set_why(why, why_size, X509_verify_cert_error_string(v));
        return v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH
                   ? kTlsWrongHost
                   : kTlsUntrusted;
    }
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
        set_why(why, why_size, "connection closed during the handshake");
    else
        set_why(why, why_size, openssl_reason("handshake failed"));
    return kTlsFailed;
}

// A session for name over c's socket, or null with the reason in why.
SSL *new_session(t_conn *c, const char *name, const char *cafile, char *why, size_t why_size) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        set_why(why, why_size, openssl_reason("cannot set up TLS"));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Records are read from the socket as many at a time as have come, not
    // header and body apart: two receive calls per 16 KiB record would cost
    // more than the decryption.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int loaded = cafile && *cafile ? SSL_CTX_load_verify_locations(ctx, cafile, nullptr)
                                   : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        if (cafile && *cafile && why_size)
            snprintf(why, why_size, "cannot read CA file '%s'", cafile);
        else
            set_why(why, why_size, "cannot read the system's trusted certificates");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    if (!ssl) {
        set_why(why, why_size, openssl_reason("cannot set up TLS"));
        return nullptr;
    }
    bool ok = set_socket(ssl, c->fd);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(name)) {
        // An address is checked against the certificate's IP entries and is
        // never sent as a server name.
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
    } else {
        ok = ok && SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
    }
    if (!ok) {
        set_why(why, why_size, "cannot set the host name to check");
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// A session on a connection: OpenSSL's, and the end of the stream that a
// receive met after what it handed over, kept for the next receive.
struct t_session {
    SSL *ssl;
    bool end_held;
    ssize_t end;  // kConnEnded, kConnCut or kConnFailed
    int error;    // the errno of a held kConnFailed
};

// The session tls_start put on top of c.
t_session *session_of(const t_conn *c) {
    return static_cast<t_session *>(c->layer);
}

// Did the peer end the stream without its close_notify, as opposed to a
// broken session or a failed receive? e is SSL_get_error's verdict, err the
// errno the read left.
bool ended_without_notify(int e, int err) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (e == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return true;
#endif
    return e == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && err == 0;
}

// The end of the stream a read of ssl met that is no wish to wait (e from
// SSL_get_error, err the errno the read left): kConnEnded, kConnCut, or
// kConnFailed with its errno in *error (EPROTO for a broken session).
ssize_t stream_end(SSL *ssl, int e, int err, int *error) {
    if (e == SSL_ERROR_ZERO_RETURN) return kConnEnded;
    // A stream cut without close_notify may be a truncation by someone on
    // the path: whether the reply was whole is for the reader to tell. A
    // broken session sends no close_notify of its own.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    if (ended_without_notify(e, err)) return kConnCut;
    *error = e == SSL_ERROR_SYSCALL && err ? err : EPROTO;
    return kConnFailed;
}

// One receive through the session: what one wait brings, as many records
// as have come (a record holds at most 16 KiB), gathered into buf up to len
// so that a fast transfer is written in large blocks; an end met after them
// is the next receive's. Returns the byte count, or kConnEnded when the
// peer closed the session, kConnCut when it ended the stream without
// close_notify, kConnFailed (errno in c->error) or kConnTimedOut.
ssize_t session_recv(t_conn *c, void *buf, size_t len) {
    t_session *s = session_of(c);
    if (s->end_held) {
        s->end_held = false;
        if (s->end == kConnFailed) c->error = s->error;
        return s->end;
    }
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    for (;;) {
        size_t room = len - got;
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(s->ssl, p + got, room > INT_MAX ? INT_MAX : static_cast<int>(room));
        int err = errno;
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (got == len) return static_cast<ssize_t>(got);
            continue;
        }
        int e = SSL_get_error(s->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (got > 0) return static_cast<ssize_t>(got);
            int w = wait_for(c, e);
            if (w == 1) continue;
            return kConnTimedOut;
        }
        int error = 0;
        ssize_t end = stream_end(s->ssl, e, err, &error);
        if (got > 0) {
            s->end_held = true;
            s->end = end;
            s->error = error;
            return static_cast<ssize_t>(got);
        }
        if (end == kConnFailed) c->error = error;
        return end;
    }
}

// Send all len bytes through the session. Returns 0 or -1.
int session_send(t_conn *c, const void *buf, size_t len) {
    SSL *ssl = session_of(c)->ssl;
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ERR_clear_error();
        int part = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        int n = SSL_write(ssl, p, part);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        int w = wait_for(c, SSL_get_error(ssl, n));
        if (w == 1) continue;
        if (w < 0) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        return -1;
    }
    return 0;
}

// Send the close_notify without waiting for the peer's.
void notify_close(SSL *ssl) {
    ERR_clear_error();
    SSL_shutdown(ssl);  // a non-blocking socket: sent if it fits, never waited for
}

// The close_notify, then the socket shut down for sending.
void session_end_sending(t_conn *c) {
    notify_close(session_of(c)->ssl);
    sock_end_sending(c);
}

// Free the session (after a close_notify, unless one was sent); the socket
// stays open.
void session_release(t_conn *c) {
    t_session *s = session_of(c);
    if (!(SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN)) notify_close(s->ssl);
    SSL_free(s->ssl);
    delete s;
    ERR_clear_error();
}

const t_stream kTlsStream = {session_recv, session_send, session_end_sending, session_release};

}  // namespace

int tls_start(t_conn *c, const char *name, const char *cafile, char *why, size_t why_size) {
    set_why(why, why_size, "");
    ERR_clear_error();
    int flags = fcntl(c->fd, F_GETFL);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        set_why(why, why_size, "cannot set up the socket");
        return kTlsFailed;
    }
    SSL *ssl = new_session(c, name, cafile, why, why_size);
    if (!ssl) return kTlsFailed;
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int e = SSL_get_error(ssl, r);
        int w = wait_for(c, e);
        if (w == 1) continue;
        int code = kTlsFailed;
        if (w == 0)
            set_why(why, why_size, "timed out during the handshake");
        else
            code = handshake_failure(ssl, e, why, why_size);
        SSL_free(ssl);
        return code;
    }
    t_session *s = new (std::nothrow) t_session{ssl, false, 0, 0};
    if (!s) {
        set_why(why, why_size, "cannot set up TLS");
        SSL_free(ssl);
        return kTlsFailed;
    }
    conn_push_stream(c, &kTlsStream, s);
    return kTlsOk;
}
