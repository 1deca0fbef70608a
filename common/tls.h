// TLS on a connected t_conn, through OpenSSL: TLS 1.2 or later, the server
// name sent (SNI), the certificate chain checked against the system's trust
// store or one CA file, and the host name (or address) checked against the
// certificate. A failure is never followed by plain traffic.
#ifndef VELTO_TLS_H
#define VELTO_TLS_H

#include <stddef.h>
#include <sys/types.h>

struct t_conn;

enum {
    kTlsOk = 0,
    kTlsFailed = 1,     // no TLS session: handshake, protocol, CA file, time-out
    kTlsUntrusted = 2,  // the chain does not lead to a trusted certificate
    kTlsWrongHost = 3   // the certificate is valid for another name
};

// Make c a TLS client of host name (or IP address, without brackets),
// trusting the certificates in the PEM file cafile, or the system's store
// when cafile is null or empty. The handshake waits within c's time-outs.
// Returns kTls*; on a failure the reason, as OpenSSL names it, goes to why
// (why_size bytes) and c stays plain (close it).
int tls_start(struct t_conn *c, const char *name, const char *cafile, char *why, size_t why_size);

// One TLS receive into buf, waiting within c's time-outs. Returns the byte
// count, or kConnEnded when the peer closed the session, kConnFailed (a
// close without close_notify included) or kConnTimedOut.
ssize_t tls_recv(struct t_conn *c, void *buf, size_t len);

// Send all len bytes through c's session. Returns 0 or -1.
int tls_send(struct t_conn *c, const void *buf, size_t len);

// Send the close_notify without waiting for the peer's. Returns nothing.
void tls_notify_close(struct t_conn *c);

// Free c's session (after a close_notify, unless one was sent); the socket
// stays open. Returns nothing.
void tls_end(struct t_conn *c);

#endif
