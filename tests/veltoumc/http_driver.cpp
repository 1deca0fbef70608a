// Test driver: runs one download operation of veltoumc as a process, so the
// tests meet it as the program does: real sockets, real files, progress on
// standard output. Exit status: the result code.
//   veltoumc_dl [-q] [OPTIONS] get HOST PATH USER PASSWORD FILE
//   veltoumc_dl [-q] [OPTIONS] form DIR NAME HOST USER PASSWORD FILE
// OPTIONS: --tls (https), --cacert FILE, --proxy URL, --noproxy, --max BYTES
// (longest body), --why (the failure's text with its cause to standard
// error as "why: TEXT"), --resume HAVE VALIDATOR WHOLE (GET continuing the
// file's first HAVE bytes; what it did to standard error as "resume:
// resumed=N in_file=N got=VALIDATOR restarted=WHY").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http.h"
#include "messages.h"
#include "settings.h"

int main(int argc, char **argv) {
    int i = 1;
    bool why = false;
    t_net_setup net;
    set_default_net(&net);
    t_http_target target = {kSchemeHttp, nullptr, kMaxPackageBytes, &net, nullptr, nullptr};
    t_resume resume = {};
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *o = argv[i];
        bool more = i + 1 < argc;
        if (strcmp(o, "-q") == 0)
            set_quiet(1);
        else if (strcmp(o, "--tls") == 0)
            target.scheme = kSchemeHttps;
        else if (strcmp(o, "--noproxy") == 0)
            net.noproxy = 1;
        else if (strcmp(o, "--why") == 0)
            why = true;
        else if (strcmp(o, "--cacert") == 0 && more)
            snprintf(net.cacert, sizeof net.cacert, "%s", argv[++i]);
        else if (strcmp(o, "--proxy") == 0 && more)
            snprintf(net.proxy, sizeof net.proxy, "%s", argv[++i]);
        else if (strcmp(o, "--max") == 0 && more)
            target.max_body = atoll(argv[++i]);
        else if (strcmp(o, "--resume") == 0 && i + 3 < argc) {
            target.resume = &resume;
            resume.have = atoll(argv[++i]);
            snprintf(resume.validator, sizeof resume.validator, "%s", argv[++i]);
            resume.whole = atoll(argv[++i]);
        } else
            break;
    }
    int left = argc - i;
    int r = -1;
    t_dl_cause cause;
    if (left == 6 && strcmp(argv[i], "get") == 0) {
        target.host = argv[i + 1];
        r = http_get(&target, argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5], &cause);
    } else if (left == 7 && strcmp(argv[i], "form") == 0) {
        target.host = argv[i + 3];
        r = http_form(&target, argv[i + 1], argv[i + 2], argv[i + 4], argv[i + 5], argv[i + 6],
                      &cause);
    }
    if (r < 0) {
        fprintf(stderr,
                "usage: veltoumc_dl [-q] [OPTIONS] get HOST PATH USER PASSWORD FILE\n"
                "       veltoumc_dl [-q] [OPTIONS] form DIR NAME HOST USER PASSWORD FILE\n");
        return 100;
    }
    if (why && r != kDownloadOk) fprintf(stderr, "why: %s\n", failure_text(&cause, r));
    if (target.resume)
        fprintf(stderr, "resume: resumed=%lld in_file=%lld got=%s restarted=%s\n", resume.resumed,
                resume.in_file, resume.got, resume.restarted);
    return r;
}
