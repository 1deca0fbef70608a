#include "settings.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"

namespace {

const char kScriptName[] = "update";
const char kAuthfileKey[] = "authfile=";
const char kServerKey[] = "server=";
const char kVeltodirKey[] = "veltodir=";
const char kMirrordirKey[] = "mirrordir=";

// Lines are read in pieces of at most 1023 characters.
enum { kLineSize = 1024 };

bool starts_with(const char *line, const char *key) {
    return strncmp(line, key, strlen(key)) == 0;
}

bool ends_word(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
           c == '#';
}

}  // namespace

void copy_word(const char *src, char *dst) {
    int n = 0;
    while (!ends_word(src[n]) && n < kSettingSize - 1) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
}

int get_update_settings(const char *dir, t_update_settings *settings) {
    memset(settings, 0, sizeof *settings);
    char path[1024];
    if (!join_path(path, sizeof path, dir, kScriptName)) return -1;
    UniqueFile in(fopen(path, "r"));
    if (!in.valid()) return -1;

    char line[kLineSize];
    while (fgets(line, sizeof line, in.get())) {
        strip_crlf(line);
        if (starts_with(line, kAuthfileKey))
            copy_word(line + strlen(kAuthfileKey), settings->authfile);
        if (starts_with(line, kServerKey)) copy_word(line + strlen(kServerKey), settings->server);
        if (starts_with(line, kVeltodirKey))
            copy_word(line + strlen(kVeltodirKey), settings->veltodir);
        if (starts_with(line, kMirrordirKey))
            copy_word(line + strlen(kMirrordirKey), settings->mirrordir);
    }
    return 0;
}

int put_update_settings(const char *templatedir, const char *installdir,
                        const t_update_settings *settings) {
    char source[1024], target[1024];
    if (!join_path(source, sizeof source, templatedir, kScriptName)) {
        printf(MSG_NO_TEMPLATE);
        return -1;
    }
    UniqueFile in(fopen(source, "r"));
    if (!in.valid()) {
        printf(MSG_NO_TEMPLATE);
        return -1;
    }
    UniqueFile out;
    if (join_path(target, sizeof target, installdir, kScriptName)) {
        // Installing into the package's own directory: the template is the
        // target. Its name is taken off first, so the open template is still
        // read whole while the new script is written under that name.
        if (same_file(fileno(in.get()), target)) unlink(target);
        out.reset(fopen(target, "w+"));
    }
    if (!out.valid()) {
        printf(MSG_NO_SCRIPT, installdir);
        return -1;
    }

    char line[kLineSize];
    while (fgets(line, sizeof line, in.get())) {
        FILE *f = out.get();
        if (starts_with(line, kAuthfileKey)) {
            if (settings->authfile[0])
                fprintf(f, "authfile=%s\n", settings->authfile);
            else
                fprintf(f, "%s", line);
        } else if (starts_with(line, kServerKey)) {
            fprintf(f, "server=%s\n", settings->server[0] ? settings->server : VELTO_UPDATE_SERVER);
        } else if (starts_with(line, kVeltodirKey)) {
            fprintf(f, "veltodir=%s\n", installdir);
        } else if (starts_with(line, kMirrordirKey)) {
            fprintf(f, "mirrordir=%smirror\n", installdir);
        } else {
            fprintf(f, "%s", line);
        }
    }
    // A script cut short by a full disk must not be reported as written:
    // cron would run it as it stands.
    if (fflush(out.get()) != 0 || ferror(out.get())) {
        printf(MSG_SCRIPT_WRITE, installdir);
        return -1;
    }
    fchmod(fileno(out.get()), 0755);
    if (out.reset() != 0) {
        printf(MSG_SCRIPT_WRITE, installdir);
        return -1;
    }
    return 0;
}
