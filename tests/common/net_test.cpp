// The network units of the client: host texts, proxy URLs and no_proxy,
// connections over loopback (both families, refusals, time-outs, the
// deadline) and the refusals of the TLS layer that need no certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"
#include "hostport.h"
#include "netconn.h"
#include "proxy.h"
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
UniqueFd Listen(int af, std::string *port) {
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
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(s.get(), 4) != 0)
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
        ASSERT_EQ(conn_open(&c.c, af == AF_INET ? "127.0.0.1" : "::1", port.c_str()), kNetOk);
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
        EXPECT_EQ(conn_open(&c.c, "localhost", port.c_str()), kNetOk);
    }
    l.reset();
    {
        Conn c(2000, 0);
        EXPECT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetNoConnect);
        EXPECT_EQ(c.c.fd, -1);
    }
    {
        // A label of 64 characters is refused by the resolver itself, so no
        // query leaves the machine.
        Conn c(2000, 0);
        std::string name = std::string(64, 'a') + ".example";
        EXPECT_EQ(conn_open(&c.c, name.c_str(), "80"), kNetNoHost);
    }
}

TEST(Connection, IdleTimeOutAndDeadline) {
    std::string port;
    UniqueFd l = Listen(AF_INET, &port);
    ASSERT_TRUE(l.valid());
    char buf[16];
    {
        Conn c(200, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(conn_recv(&c.c, buf, sizeof buf), kConnTimedOut);
        EXPECT_EQ(c.c.deadline_hit, 0);
    }
    {
        // The deadline ends a wait long before the idle time-out would.
        long long start = monotonic_ms();
        Conn c(60000, start + 300);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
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
        EXPECT_EQ(conn_wait(&c.c, POLLIN), 0);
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
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ASSERT_GT(send(peer.get(), reply, sizeof reply - 1, 0), 0);
        EXPECT_EQ(tls_start(&c.c, "localhost", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STRNE(why, "");
        EXPECT_EQ(c.c.ssl, nullptr);
    }
    {
        // A server that never answers the hello: the deadline ends it.
        Conn c(60000, monotonic_ms() + 300);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "localhost", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STREQ(why, "timed out during the handshake");
        EXPECT_EQ(c.c.deadline_hit, 1);
    }
    {
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
        UniqueFd peer(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "localhost", "/nonexistent/ca.pem", why, sizeof why), kTlsFailed);
        EXPECT_STREQ(why, "cannot read CA file '/nonexistent/ca.pem'");
    }
    {
        // The peer closes at once: a close during the handshake.
        Conn c(2000, 0);
        ASSERT_EQ(conn_open(&c.c, "127.0.0.1", port.c_str()), kNetOk);
        UniqueFd(accept(l.get(), nullptr, nullptr));
        EXPECT_EQ(tls_start(&c.c, "127.0.0.1", nullptr, why, sizeof why), kTlsFailed);
        EXPECT_STRNE(why, "");
    }
}

}  // namespace
