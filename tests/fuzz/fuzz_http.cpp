// Fuzz target: veltoumc's handling of an HTTP reply. A thread on 127.0.0.1
// reads the request and answers with the fuzz input; the first byte picks
// the GET client or the download form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz_util.h"
#include "http.h"
#include "messages.h"

namespace {

int listen_fd = -1;
char host[64];

void serve(const uint8_t *data, size_t size) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) return;
    // Read the request up to its blank line (and a form's body, if any
    // arrives with it), then answer.
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(c, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (listen_fd < 0) {
        setenv("VELTOUMC_TIMEOUT", "5", 1);
        set_quiet(1);
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listen_fd, 4) != 0 ||
            getsockname(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            abort();
        snprintf(host, sizeof host, "127.0.0.1:%u", ntohs(sa.sin_port));
    }
    if (size < 1) return 0;
    bool form = data[0] & 1;
    std::thread server(serve, data + 1, size - 1);
    std::string file = fuzz_dir() + "body";
    if (form)
        download_update("/pub/", "x.nup", host, "user", "pass", file.c_str());
    else
        download_http_file(host, "/pub/admin.ver", "user", "pass", file.c_str());
    server.join();
    unlink(file.c_str());
    return 0;
}
