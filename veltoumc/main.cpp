#include "main.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fileutil.h"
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

// ---- Credentials: the auth file and the .netrc subset ----

namespace {

const char kMsgNoAuthFile[] = "error: could not open authentication file '%s'\n";
const char kMsgUnknownAuthLine[] = "warning: unknown option at line %d in '%s'\n";

// Copy the word at src (up to a blank or the end) into a field of `size`
// bytes; a longer word is cut to size - 1 characters.
void copy_netrc_word(char *dst, const char *src, size_t size) {
    size_t n = strcspn(src, " ");
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

int read_auth_file(const char *path) {
    UniqueFile f(fopen(path, "r"));
    if (!f.valid()) {
        printf(kMsgNoAuthFile, path);
        return -1;
    }
    char line[1024];  // pieces of at most 1023 characters
    int count = 0;
    while (fgets(line, sizeof line, f.get())) {
        count++;
        strip_crlf(line);
        if (!line[0] || line[0] == ';' || line[0] == '#') continue;
        // Values longer than the 511 characters of the fields are cut.
        if (strncmp(line, "username=", 9) == 0)
            strcpymax(setup.user, line + 9, sizeof setup.user);
        else if (strncmp(line, "password=", 9) == 0)
            strcpymax(setup.password, line + 9, sizeof setup.password);
        else
            printf(kMsgUnknownAuthLine, count, path);
    }
    memset(line, 0, sizeof line);
    return 0;
}

int parse_netrc(const char *host) {
    size_t n = strlen(host);
    const char *home = getenv("HOME");
    if (!home) return -1;
    char path[1024];
    int pl = snprintf(path, sizeof path, "%s/.netrc", home);
    if (pl < 0 || static_cast<size_t>(pl) >= sizeof path) return -1;
    UniqueFile f(fopen(path, "r"));
    if (!f.valid()) return -1;
    char line[1024];
    while (fgets(line, sizeof line, f.get())) {
        strip_crlf(line);
        if (!line[0] || line[0] == ';' || line[0] == '#') continue;
        // The name in the file may go on beyond host: only n characters count.
        if (strncmp(line, "machine ", 8) != 0 || strlen(line + 8) < n ||
            strncmp(line + 8, host, n) != 0)
            continue;
        if (const char *login = strstr(line + 8 + n, "login ")) {
            copy_netrc_word(setup.user, login + 6, sizeof setup.user);
            if (const char *pw = strstr(login, "password "))
                copy_netrc_word(setup.password, pw + 9, sizeof setup.password);
        }
        break;  // only the first matching line counts
    }
    memset(line, 0, sizeof line);
    return 0;
}
