#include "main.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "helpfunc.h"

t_setup setup;
char show_help;
int be_quiet;
char update_directory[1024];

namespace {

const char *const kLevelWords[] = {"warning", "error", "fatal error"};

}  // namespace

int print_error(int level, const char *fmt, ...) {
    char msg[1024];  // vsnprintf cuts a longer message
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *word = (level >= 0 && level <= 2) ? kLevelWords[level] : kLevelWords[1];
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
    strcpy(setup.server_path, "/");
}
