// TLS on a connected t_conn, through OpenSSL: TLS 1.2 or later, the server
// name sent (SNI), the certificate chain checked against one PEM CA file (the
// system's trust store when none is given), the host name or address (no
// brackets) checked against the certificate, the handshake within the
// connection's time-outs. A session, once started, is the connection's
// stream: netconn reads, writes and closes through it without knowing it is
// TLS, and the session reads and writes the socket below it, without ever
// raising SIGPIPE; a receive hands over every record that has come, up to
// the caller's block. A failure is never followed by plain traffic.
#ifndef VELTO_TLS_H
#define VELTO_TLS_H

#include <stddef.h>

struct t_conn;

enum {
    kTlsOk = 0,
    kTlsFailed = 1,     // no TLS session: handshake, protocol, CA file, time-out
    kTlsUntrusted = 2,  // the chain does not lead to a trusted certificate
    kTlsWrongHost = 3   // the certificate is valid for another name
};

// Start TLS to name over c: kTlsOk, or kTls* with OpenSSL's reason in why and c left plain.
int tls_start(struct t_conn *c, const char *name, const char *cafile, char *why, size_t why_size);

#endif
