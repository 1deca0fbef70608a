// The network units of the client: host texts, proxy URLs and no_proxy,
// connections over loopback (both families, refusals, time-outs, the
// deadline), the refusals of the TLS layer that need no certificate, and a
// TLS session read (its records gathered), written (no SIGPIPE), ended and
// closed through the connection it sits on.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fileutil.h"
#include "hostport.h"
#include "netconn.h"
#include "proxy.h"
#include "tcpsocket.h"
#include "tls.h"

namespace {

TEST(HostPort, Table) {
    struct Case {
        const char *host;
        int result;
        const char *name;
        const char *port;
    } cases[] = {
        {"update.example", kHostOk, "update.example", "80"},
        {"update.example:8080", kHostOk, "update.example", "8080"},
        {"h:65535", kHostOk, "h", "65535"},
        {"h:080", kHostOk, "h", "80"},
        {"127.0.0.1:1", kHostOk, "127.0.0.1", "1"},
        {"[::1]", kHostOk, "::1", "80"},
        {"[::1]:8080", kHostOk, "::1", "8080"},
        {"[2001:db8::7]:443", kHostOk, "2001:db8::7", "443"},
        {"::1", kHostOk, "::1", "80"},
        {"", kHostOk, "", "80"},
        {"h:0", kHostBadPort, "", ""},
        {"h:65536", kHostBadPort, "", ""},
        {"h:99999", kHostBadPort, "", ""},
        {"h:123456", kHostBadPort, "", ""},
        {"h:", kHostBadPort, "", ""},
        {"h:8o", kHostBadPort, "", ""},
        {"h:-1", kHostBadPort, "", ""},
        {"[::1]:", kHostBadPort, "", ""},
        {"[::1]:x", kHostBadPort, "", ""},
        {"[::1", kHostBadAddress, "", ""},
        {"[::1]x", kHostBadAddress, "", ""},
        {"[host]:80", kHostBadAddress, "", ""},
        {"[127.0.0.1]", kHostBadAddress, "", ""},
        {"[]", kHostBadAddress, "", ""},
        {"a:b:c", kHostBadAddress, "", ""},
    };
    for (const Case &c : cases) {
        char name[64] = "junk", port[8] = "junk";
        EXPECT_EQ(split_host_port(c.host, "80", name, sizeof name, port, sizeof port), c.result)
            << c.host;
        EXPECT_STREQ(name, c.name) << c.host;
        EXPECT_STREQ(port, c.port) << c.host;
    }
    // Joined again, an IPv6 address in brackets.
    char joined[64];
    EXPECT_STREQ(join_host_port("update.example", "80", joined, sizeof joined),
                 "update.example:80");
    EXPECT_STREQ(join_host_port("2001:db8::7", "443", joined, sizeof joined), "[2001:db8::7]:443");
    // A name that does not fit is refused, not cut.
    char small[4], port[8];
    EXPECT_EQ(split_host_port("abcd:80", "80", small, sizeof small, port, sizeof port),
              kHostBadAddress);
    EXPECT_EQ(split_host_port("abc:80", "80", small, sizeof small, port, sizeof port), kHostOk);
    EXPECT_TRUE(is_ip_literal("127.0.0.1"));
    EXPECT_TRUE(is_ip_literal("::1"));
    EXPECT_FALSE(is_ip_literal("localhost"));
    EXPECT_FALSE(is_ip_literal("[::1]"));
}

TEST(ProxyUrl, Table) {
    struct Case {
        const char *url;
        int result;
        const char *host, *name, *port, *user, *password;
    } cases[] = {
        {"http://proxy.lan:3128", kProxyOk, "proxy.lan:3128", "proxy.lan", "3128", "", ""},
        {"http://proxy.lan:3128/", kProxyOk, "proxy.lan:3128", "proxy.lan", "3128", "", ""},
        {"HTTP://proxy.lan", kProxyOk, "proxy.lan:1080", "proxy.lan", "1080", "", ""},
        {"proxy.lan:8888", kProxyOk, "proxy.lan:8888", "proxy.lan", "8888", "", ""},
        {"http://[::1]:8888", kProxyOk, "[::1]:8888", "::1", "8888", "", ""},
        {"http://bob:s%40cr%3At@127.0.0.1:8888", kProxyOk, "127.0.0.1:8888", "127.0.0.1", "8888",
         "bob", "s@cr:t"},
        {"http://bob:p@ss@h:1", kProxyOk, "h:1", "h", "1", "bob", "p@ss"},
        {"http://bob@h:1", kProxyOk, "h:1", "h", "1", "bob", ""},
        {"http://a%2x:b%@h:1", kProxyOk, "h:1", "h", "1", "a%2x", "b%"},
        {"https://proxy.lan:443", kProxyBadScheme, "", "", "", "", ""},
        {"socks5://proxy.lan:1080", kProxyBadScheme, "", "", "", "", ""},
        {"http://", kProxyBadHost, "", "", "", "", ""},
        {"http://bob:pw@/", kProxyBadHost, "", "", "", "", ""},
        {"http://[::1:8888", kProxyBadHost, "", "", "", "", ""},
        {"http://a%00b@h:1", kProxyBadHost, "", "", "", "", ""},
        {"http://h:70000", kProxyBadPort, "", "", "", "", ""},
        {"http://bob:secret@h:x", kProxyBadPort, "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        t_proxy p;
        EXPECT_EQ(parse_proxy_url(c.url, &p), c.result) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_STREQ(p.name, c.name) << c.url;
        EXPECT_STREQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.user, c.user) << c.url;
        EXPECT_STREQ(p.password, c.password) << c.url;
    }
    t_proxy p;
    ASSERT_EQ(parse_proxy_url("http://bob:secret@h:1", &p), kProxyOk);
    wipe_proxy(&p);
    EXPECT_STREQ(p.password, "");
    std::string long_user = "http://" + std::string(300, 'u') + ":pw@h:1";
    EXPECT_EQ(parse_proxy_url(long_user.c_str(), &p), kProxyBadHost);
}

TEST(ProxyEnv, LowerCaseFirstAndEmptyIsNone) {
    const char *vars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                          "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    for (const char *v : vars)
        unsetenv(v);
    EXPECT_EQ(proxy_from_env(0), nullptr);
    setenv("HTTP_PROXY", "http://upper:1", 1);
    EXPECT_STREQ(proxy_from_env(0), "http://upper:1");
    setenv("http_proxy", "http://lower:1", 1);
    EXPECT_STREQ(proxy_from_env(0), "http://lower:1");
    setenv("http_proxy", "", 1);
    EXPECT_STREQ(proxy_from_env(0), "http://upper:1");
    EXPECT_EQ(proxy_from_env(1), nullptr);  // http_proxy is not for https
    setenv("HTTPS_PROXY", "http://tls:1", 1);
    EXPECT_STREQ(proxy_from_env(1), "http://tls:1");
    setenv("NO_PROXY", "lan", 1);
    EXPECT_STREQ(no_proxy_from_env(), "lan");
    for (const char *v : vars)
        unsetenv(v);
}

TEST(NoProxy, Table) {
    struct Case {
        const char *list, *name;
        int match;
    } cases[] = {
        {"*", "anything.example", 1},
        {"example.com", "example.com", 1},
        {"example.com", "www.EXAMPLE.com", 1},
        {"example.com", "badexample.com", 0},
        {".example.com", "www.example.com", 1},
        {".example.com", "example.com", 1},
        {"*.example.com", "a.b.example.com", 1},
        {"lan, localhost ,127.0.0.1", "localhost", 1},
        {"lan, localhost ,127.0.0.1", "127.0.0.1", 1},
        {"lan,localhost", "127.0.0.1", 0},
        {"localhost:8080", "localhost", 1},
        {"[::1]", "::1", 1},
        {"::1", "::1", 1},
        {"::1", "1", 0},
        {"", "example.com", 0},
        {",,", "example.com", 0},
        {"*.", "example.com", 0},
        {"example.com*", "example.com", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(no_proxy_match(c.list, c.name), c.match) << c.list << " / " << c.name;
    EXPECT_EQ(no_proxy_match(nullptr, "example.com"), 0);
}

// A listening socket on a loopback address of family af, port in *port.
UniqueFd Listen(int af, std::string *port, int backlog = 4) {
    UniqueFd s(socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (af == AF_INET) {
        auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sa;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        len = sizeof *sa;
    }
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(s.get(), backlog) != 0)
        return UniqueFd();
    getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    unsigned p = af == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    *port = std::to_string(p);
    return s;
}

struct Conn {
    t_conn c;
    Conn(int idle_ms, long long deadline) { conn_init(&c, idle_ms, deadline); }
    ~Conn() { conn_close(&c); }
};

TEST(Connection, BothFamiliesAndLines) {
    for (int af : {AF_INET, AF_INET6}) {
        std::string port;
        UniqueFd l = Listen(af, &port);
        if (!l.valid()) {
            EXPECT_EQ(af, AF_INET6) << "no IPv4 loopback";
            continue;  // no IPv6 loopback on this machine
        }
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, af == AF_INET ? "127.0.0.1" : "::1", port.c_str(), nullptr),
                  kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        ASSERT_TRUE(peer.valid());
        ASSERT_EQ(conn_send(&c.c, "ping", 4), 0);
        char got[8] = {};
        ASSERT_EQ(recv(peer.get(), got, sizeof got, 0), 4);
        EXPECT_STREQ(got, "ping");
        const char lines[] = "first\r\nsecond line is long\nend";
        ASSERT_EQ(send(peer.get(), lines, sizeof lines - 1, 0),
                  static_cast<ssize_t>(sizeof lines - 1));
        peer.reset();
        char buf[8];
        EXPECT_STREQ(conn_gets(&c.c, buf, sizeof buf), "first\r\n");
        EXPECT_STREQ(conn_gets(&c.c, buf, sizeof buf), "second ");  // cut at size - 1
        EXPECT_STREQ(conn_gets(&c.c, buf, sizeof buf), "line is");
        EXPECT_STREQ(conn_gets(&c.c, buf, sizeof buf), " long\n");
        EXPECT_STREQ(conn_gets(&c.c, buf, sizeof buf), "end");
        EXPECT_EQ(conn_gets(&c.c, buf, sizeof buf), nullptr);
        EXPECT_EQ(c.c.state, kConnEnded);
    }
}

TEST(Connection, NamesAddressesInTurnAndRefusals) {
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    {
        // "localhost" may resolve to ::1 first, where nothing listens: the
        // next address is tried.
        Conn c(2000, 0);
        EXPECT_EQ(conn_open(&c.c, "localhost", port.c_str(), nullptr), kNetOk);
    }
    l.reset();
    {
        Conn c(2000, 0);
        EXPECT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetNoConnect);
        EXPECT_EQ(c.c.fd, -1);
        EXPECT_EQ(c.c.error, ECONNREFUSED);
    }
    {
        // A label of 64 characters is refused by the resolver itself, so no
        // query leaves the machine.
        Conn c(2000, 0);
        std::string name = std::string(64, 'a') + ".example";
        EXPECT_EQ(conn_open(&c.c, name.c_str(), "80", nullptr), kNetNoHost);
    }
}

TEST(Connection, IdleTimeOutAndDeadline) {
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    char buf[16];
    {
        Conn c(200, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(conn_recv(&c.c, buf, sizeof buf), kConnTimedOut);
        EXPECT_EQ(c.c.deadline_hit, 0);
    }
    {
        // The deadline ends a wait long before the idle time-out would.
        long long start = monotonic_ms();
        Conn c(60000, start + 300);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        ASSERT_EQ(send(peer.get(), "x", 1, 0), 1);
        EXPECT_EQ(conn_recv(&c.c, buf, sizeof buf), 1);
        EXPECT_EQ(conn_recv(&c.c, buf, sizeof buf), kConnTimedOut);
        EXPECT_EQ(c.c.state, kConnTimedOut);
        EXPECT_EQ(c.c.deadline_hit, 1);
        long long took = monotonic_ms() - start;
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 5000);
        // Once passed, the deadline allows no further wait at all.
        EXPECT_EQ(sock_wait(&c.c, POLLIN), 0);
    }
    l.reset();
    // A listener whose queue is full drops connection attempts unanswered:
    // the idle time-out ends the attempt, or the deadline when it comes first.
    UniqueFd full = Listen(AF_INET, &port, 0);
    ASSERT_TRUE(full.valid());
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; i++) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        connect(fillers.back().get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    usleep(200000);
    for (bool by_deadline : {false, true}) {
        int lowest_free = dup(0);
        close(lowest_free);
        long long start = monotonic_ms();
        Conn c(by_deadline ? 60000 : 300, by_deadline ? start + 300 : 0);
        EXPECT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetNoConnect);
        int next = dup(0);  // no attempt's socket is left open
        EXPECT_EQ(next, lowest_free);
        close(next);
        EXPECT_EQ(c.c.error, ETIMEDOUT);
        EXPECT_EQ(c.c.deadline_hit, by_deadline ? 1 : 0);
        long long took = monotonic_ms() - start;
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 5000);
    }
}

TEST(Tls, RefusalsWithoutCertificates) {
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    char why[256];
    {
        // A plain HTTP server where TLS was asked for: no session, and the
        // reason says why.
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ASSERT_GT(send(peer.get(), reply, sizeof reply - 1, 0), 0);
        EXPECT_EQ(tls_start(&c.c, "localhost", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STRNE(why, "");
        EXPECT_EQ(c.c.layer, nullptr);
    }
    {
        // A server that never answers the hello: the deadline ends it.
        Conn c(60000, monotonic_ms() + 300);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "localhost", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STREQ(why, "timed out during the handshake");
        EXPECT_EQ(c.c.deadline_hit, 1);
    }
    {
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "localhost", "/nonexistent/ca.pem", why, sizeof why), kTlsFailed);
        EXPECT_STREQ(why, "cannot read CA file '/nonexistent/ca.pem'");
    }
    {
        // The peer closes at once: a close during the handshake.
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
        UniqueFd(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "127.0.0.1", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STRNE(why, "");
    }
}

// A self-signed certificate for 127.0.0.1, made in memory, and the file
// that holds it as the one CA to trust.
struct SelfSigned {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
    std::string ca_file;

    bool Make() {
        X509 *x = cert.get();
        if (!key || !x || X509_set_version(x, 2) != 1) return false;
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        bool ok = san && X509_add_ext(x, san, -1) == 1;
        X509_EXTENSION_free(san);
        if (!ok || X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1 ||
            X509_sign(x, key.get(), EVP_sha256()) <= 0)
            return false;
        char tmpl[] = "/tmp/velto-net-ca-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        ca_file = tmpl;
        UniqueFile f(fdopen(fd, "w"));
        return f.valid() && PEM_write_X509(f.get(), x) == 1;
    }
    ~SelfSigned() {
        if (!ca_file.empty()) unlink(ca_file.c_str());
    }
};

// How the server ends its one connection after it read "ping" and sent "pong".
enum class ServerEnd {
    kNotifies,      // sends its close_notify, then closes
    kCuts,          // closes without a close_notify
    kAwaitsNotify,  // wants the client's close_notify
    kAwaitsDrain,   // sends more, wants the close_notify and the socket shut for sending,
                    // then sends its own close_notify
    kSendsRecords,  // sends kRecords records of kRecordBytes, then its close_notify
};

const int kRecords = 4, kRecordBytes = 16384;

// True when the next thing the client sent on ssl was its close_notify.
bool ClientNotified(SSL *ssl) {
    char buf[16];
    int n = SSL_read(ssl, buf, sizeof buf);
    return n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
}

// The server's side of one connection (run in a child process). Returns 0
// when the client did what end expects of it.
int ServeOne(int listen_fd, const SelfSigned &id, ServerEnd end, int sent_fd) {
    UniqueFd s(accept(listen_fd, nullptr, nullptr));
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!s.valid() || !ctx || SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1)
        return 1;
    SSL *ssl = SSL_new(ctx);
    char buf[16];
    if (!ssl || SSL_set_fd(ssl, s.get()) != 1 || SSL_accept(ssl) != 1 ||
        SSL_read(ssl, buf, sizeof buf) != 4 || memcmp(buf, "ping", 4) != 0 ||
        SSL_write(ssl, "pong", 4) != 4)
        return 1;
    switch (end) {
        case ServerEnd::kNotifies:
            SSL_shutdown(ssl);
            return 0;
        case ServerEnd::kCuts:
            return 0;
        case ServerEnd::kAwaitsNotify:
            return ClientNotified(ssl) ? 0 : 2;
        case ServerEnd::kSendsRecords: {
            std::string record(kRecordBytes, 'r');
            for (int i = 0; i < kRecords; i++)
                if (SSL_write(ssl, record.data(), kRecordBytes) != kRecordBytes) return 1;
            if (write(sent_fd, "s", 1) != 1) return 1;  // tell the client they are out
            SSL_shutdown(ssl);
            return ClientNotified(ssl) ? 0 : 2;
        }
        case ServerEnd::kAwaitsDrain:
            if (SSL_write(ssl, "more to discard", 15) != 15) return 1;
            if (!ClientNotified(ssl)) return 2;
            if (recv(s.get(), buf, 1, 0) != 0) return 3;
            SSL_shutdown(ssl);
            return 0;
    }
    return 1;
}

// ServeOne in a child process; Wait() gives its exit status.
struct ServerChild {
    pid_t pid;
    ServerChild(int listen_fd, const SelfSigned &id, ServerEnd end, int sent_fd = -1)
        : pid(fork()) {
        if (pid != 0) return;
        signal(SIGPIPE, SIG_IGN);
        alarm(20);  // a client that never comes must not keep the test
        _exit(ServeOne(listen_fd, id, end, sent_fd));
    }
    int Wait() {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~ServerChild() { Wait(); }
};

// Connect c to the server child listening on port, start TLS with id's
// certificate as the CA (after making room for rcvbuf bytes in the socket,
// when not 0) and exchange "ping" for "pong".
void PingPong(Conn *c, const std::string &port, const SelfSigned &id, int rcvbuf = 0) {
    char why[256] = "";
    ASSERT_EQ(conn_open(&c->c, "127.0.0.1", port.c_str(), nullptr), kNetOk);
    if (rcvbuf) setsockopt(c->c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_EQ(tls_start(&c->c, "127.0.0.1", id.ca_file.c_str(), why, sizeof why), kTlsOk) << why;
    ASSERT_EQ(conn_send(&c->c, "ping", 4), 0);
    char pong[4];
    ASSERT_EQ(conn_recv(&c->c, pong, sizeof pong), 4);
    EXPECT_EQ(memcmp(pong, "pong", 4), 0);
}

// The session is the connection's stream: receives report its end in the
// connection's state, and closing and draining go through it, leaving a
// plain, closed connection behind that can be closed again.
TEST(TlsStream, EndsAndClosesThroughTheConnection) {
    SelfSigned id;
    ASSERT_TRUE(id.Make());
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    enum Client { kReads, kCloses, kDrains };
    struct Case {
        const char *what;
        ServerEnd end;
        Client client;
        int state;  // c.state after the client's step
    } cases[] = {
        {"the server's close_notify ends the stream", ServerEnd::kNotifies, kReads, kConnEnded},
        {"a cut without close_notify is told apart", ServerEnd::kCuts, kReads, kConnCut},
        {"a close sends the close_notify", ServerEnd::kAwaitsNotify, kCloses, kConnEnded},
        {"a drain ends sending, discards the rest and ends with the server",
         ServerEnd::kAwaitsDrain, kDrains, kConnEnded},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ServerChild server(l.get(), id, k.end);
        ASSERT_GT(server.pid, 0);
        Conn c(5000, 0);
        ASSERT_NO_FATAL_FAILURE(PingPong(&c, port, id));
        char buf[16];
        if (k.client == kReads) {
            EXPECT_EQ(conn_recv(&c.c, buf, sizeof buf), k.state);
        } else if (k.client == kCloses) {
            conn_close(&c.c);
        } else {
            conn_drain_close(&c.c);
        }
        EXPECT_EQ(c.c.state, k.state);
        if (k.client != kReads) {
            EXPECT_EQ(c.c.fd, -1);
            EXPECT_EQ(c.c.layer, nullptr);
        }
        conn_close(&c.c);
        EXPECT_EQ(server.Wait(), 0);
    }
}

// A session, once the peer's TLS records have come, hands them over in one
// receive as large as the caller's block, as a plain socket does with what
// it holds: a body is then written in large blocks, not record by record.
// The end that follows is the next receive's.
TEST(TlsStream, OneReceiveGathersTheRecordsThatHaveCome) {
    SelfSigned id;
    ASSERT_TRUE(id.Make());
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    UniqueFd sent_r(sent[0]), sent_w(sent[1]);
    ServerChild server(l.get(), id, ServerEnd::kSendsRecords, sent_w.get());
    ASSERT_GT(server.pid, 0);
    Conn c(5000, 0);
    // Room for all the records, so that the server's sends never wait.
    ASSERT_NO_FATAL_FAILURE(PingPong(&c, port, id, 1 << 20));
    char flag;
    ASSERT_EQ(read(sent_r.get(), &flag, 1), 1);  // all records sent over loopback
    const int total = kRecords * kRecordBytes;
    std::string block(256 * 1024, '\0');
    EXPECT_EQ(conn_recv(&c.c, &block[0], block.size()), total);
    EXPECT_EQ(block.substr(0, total), std::string(total, 'r'));
    EXPECT_EQ(conn_recv(&c.c, &block[0], block.size()), kConnEnded);
    conn_close(&c.c);
    EXPECT_EQ(server.Wait(), 0);
}

// A peer that has gone away makes a send through the session fail; it never
// raises SIGPIPE, which would end the program (its disposition here is the
// default one), and leaves none pending.
TEST(TlsStream, SendingToAPeerThatHasGoneRaisesNoSigpipe) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    SelfSigned id;
    ASSERT_TRUE(id.Make());
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    ServerChild server(l.get(), id, ServerEnd::kCuts);
    ASSERT_GT(server.pid, 0);
    Conn c(5000, 0);
    ASSERT_NO_FATAL_FAILURE(PingPong(&c, port, id));
    ASSERT_EQ(server.Wait(), 0);  // its socket is closed now
    std::string block(16384, 's');
    int sent = 0;
    while (sent < 1000 && conn_send(&c.c, block.data(), block.size()) == 0)
        sent++;
    EXPECT_LT(sent, 1000) << "sends to a closed peer kept succeeding";
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
