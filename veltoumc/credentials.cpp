// The credential readers of veltoumc: the auth file and the subset of
// .netrc it understands, both filling the user and password settings.
#include "credentials.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "index.h"
#include "settings.h"

namespace {

const char kMsgNoAuthFile[] = "error: could not open authentication file '%s'\n";
const char kMsgUnknownAuthLine[] = "warning: unknown option at line %d in '%s'\n";

// Copy the word at src (up to a blank or the end) into a field of `size`
// bytes; a longer word is cut to size - 1 characters.
void copy_netrc_word(char *dst, const char *src, size_t size) {
    copy_cut(dst, size, src, strcspn(src, " "));
}

// Both credential files pass over empty lines and lines beginning with ";"
// or "#".
bool blank_or_comment(const char *line) {
    return !line[0] || line[0] == ';' || line[0] == '#';
}

}  // namespace

int read_auth_file(const char *path, t_credentials *login) {
    UniqueFile f(fopen_for_reading(path));
    if (!f.valid()) {
        printf(kMsgNoAuthFile, path);
        return -1;
    }
    char line[1024];  // pieces of at most 1023 characters
    int count = 0;
    while (fgets(line, sizeof line, f.get())) {
        count++;
        strip_crlf(line);
        if (blank_or_comment(line)) continue;
        // Values longer than the 511 characters of the fields are cut.
        if (strncmp(line, "username=", 9) == 0)
            strcpymax(login->user, line + 9, sizeof login->user);
        else if (strncmp(line, "password=", 9) == 0)
            strcpymax(login->password, line + 9, sizeof login->password);
        else
            printf(kMsgUnknownAuthLine, count, path);
    }
    memset(line, 0, sizeof line);
    // A read that fails part way leaves credentials that may not be the
    // file's: the same failure as a file that cannot be opened.
    if (ferror(f.get())) {
        printf(kMsgNoAuthFile, path);
        return -1;
    }
    return 0;
}

int parse_netrc(const char *host, t_credentials *login) {
    size_t n = strlen(host);
    const char *home = getenv("HOME");
    if (!home) return -1;
    char path[1024];
    int pl = snprintf(path, sizeof path, "%s/.netrc", home);
    if (pl < 0 || static_cast<size_t>(pl) >= sizeof path) return -1;
    UniqueFile f(fopen_for_reading(path));
    if (!f.valid()) return -1;
    char line[1024];
    while (fgets(line, sizeof line, f.get())) {
        strip_crlf(line);
        if (blank_or_comment(line)) continue;
        // The name in the file may go on beyond host: only n characters count.
        if (strncmp(line, "machine ", 8) != 0 || strlen(line + 8) < n ||
            strncmp(line + 8, host, n) != 0)
            continue;
        if (const char *user = strstr(line + 8 + n, "login ")) {
            copy_netrc_word(login->user, user + 6, sizeof login->user);
            if (const char *pw = strstr(user, "password "))
                copy_netrc_word(login->password, pw + 9, sizeof login->password);
        }
        break;  // only the first matching line counts
    }
    memset(line, 0, sizeof line);
    return ferror(f.get()) ? -1 : 0;
}
