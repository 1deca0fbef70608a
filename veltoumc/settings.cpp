// The settings record of veltoumc with its defaults, and the message
// routines every unit reports through.
#include "settings.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "helpfunc.h"

t_setup setup;
char show_help;
int be_quiet;

namespace {

const char *const kLevelWords[] = {"warning", "error", "fatal error"};

}  // namespace

int print_error(int level, const char *fmt, ...) {
    char msg[1024];  // vsnprintf cuts a longer message
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *word = (level >= kLevelWarning && level <= kLevelFatal) ? kLevelWords[level]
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

void set_default_setup(void) {
    memset(&setup, 0, sizeof setup);
    strcpymax(setup.server, VELTO_UPDATE_SERVER, sizeof setup.server);
    strcpymax(setup.server_path, "/", sizeof setup.server_path);
}
