#include "tls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "hostport.h"
#include "netconn.h"
#include "tcpsocket.h"

namespace {

// OpenSSL writes to the socket with write(): a peer that has closed would
// kill the program with SIGPIPE. The signal is held while a session call
// runs, and one raised by that call is taken back before it is let through.
class SigpipeHeld {
   public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

   private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_;
};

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
    bool ok = SSL_set_fd(ssl, c->fd) == 1;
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

// The session tls_start put on top of c.
SSL *session_of(const t_conn *c) {
    return static_cast<SSL *>(c->layer);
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

// One receive through the session. Returns the byte count, or kConnEnded
// when the peer closed the session, kConnCut when it ended the stream
// without close_notify, kConnFailed (errno in c->error, EPROTO for a broken
// session) or kConnTimedOut.
ssize_t session_recv(t_conn *c, void *buf, size_t len) {
    SSL *ssl = session_of(c);
    SigpipeHeld held;
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl, buf, want);
        int err = errno;
        if (n > 0) return n;
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) return kConnEnded;
        int w = wait_for(c, e);
        if (w == 1) continue;
        if (w == 0) return kConnTimedOut;
        // A stream cut without close_notify may be a truncation by someone
        // on the path: whether the reply was whole is for the reader to
        // tell. A broken session sends no close_notify of its own.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        if (ended_without_notify(e, err)) return kConnCut;
        c->error = e == SSL_ERROR_SYSCALL && err ? err : EPROTO;
        return kConnFailed;
    }
}

// Send all len bytes through the session. Returns 0 or -1.
int session_send(t_conn *c, const void *buf, size_t len) {
    SSL *ssl = session_of(c);
    SigpipeHeld held;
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
    SigpipeHeld held;
    ERR_clear_error();
    SSL_shutdown(ssl);  // a non-blocking socket: sent if it fits, never waited for
}

// The close_notify, then the socket shut down for sending.
void session_end_sending(t_conn *c) {
    notify_close(session_of(c));
    sock_end_sending(c);
}

// Free the session (after a close_notify, unless one was sent); the socket
// stays open.
void session_release(t_conn *c) {
    SSL *ssl = session_of(c);
    if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) notify_close(ssl);
    SSL_free(ssl);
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
    SigpipeHeld held;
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
    conn_push_stream(c, &kTlsStream, ssl);
    return kTlsOk;
}
