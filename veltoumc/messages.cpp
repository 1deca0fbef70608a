// The message routines of veltoumc: the level words of its errors, and the
// progress messages that quiet and query mode silence.
#include "messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

const char *const kLevelWords[] = {"warning", "error", "fatal error", "note"};

int be_quiet;  // print_message is silent while set

}  // namespace

int print_error(int level, const char *fmt, ...) {
    char msg[1024];  // vsnprintf cuts a longer message
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *word = (level >= kLevelWarning && level <= kLevelNote) ? kLevelWords[level]
                                                                       : kLevelWords[kLevelError];
    // What standard output still holds (a progress display flushes only now
    // and then) comes first, so the two streams meet a terminal in order.
    fflush(stdout);
    int n = fprintf(stderr, "%s: %s\n", word, msg);
    fflush(stderr);
    return n;
}

int print_message(const char *fmt, ...) {
    if (be_quiet) return 0;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    return fputs(msg, stdout) < 0 ? 0 : static_cast<int>(strlen(msg));
}

int set_quiet(int quiet) {
    int was = be_quiet;
    be_quiet = quiet;
    return was;
}
