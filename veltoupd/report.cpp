#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void Report(const char *fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\r\n", stderr);
    fflush(stderr);
}

void ReportPathError(const char *path) {
    int saved = errno;
    Report(kMsgPathReason, path, strerror(saved));
    errno = saved;
}
