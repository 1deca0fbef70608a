#include "settings.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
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
    // A read error is not the end of the script: the settings after it
    // would be lost, and defaults written over the operator's.
    return ferror(in.get()) ? -1 : 0;
}

namespace {

// Write the whole line; returns 0 or -1.
int put_line(int fd, const char *line) {
    return write_all(fd, line, strlen(line));
}

// The template line as it goes into the new script: a setting line
// replaced (into buf, buf_size bytes), any other line as it is.
const char *script_line(const char *line, const char *installdir, const t_update_settings *settings,
                        char *buf, size_t buf_size) {
    if (starts_with(line, kAuthfileKey)) {
        if (!settings->authfile[0]) return line;
        snprintf(buf, buf_size, "authfile=%s\n", settings->authfile);
    } else if (starts_with(line, kServerKey)) {
        snprintf(buf, buf_size, "server=%s\n",
                 settings->server[0] ? settings->server : VELTO_UPDATE_SERVER);
    } else if (starts_with(line, kVeltodirKey)) {
        snprintf(buf, buf_size, "veltodir=%s\n", installdir);
    } else if (starts_with(line, kMirrordirKey)) {
        snprintf(buf, buf_size, "mirrordir=%smirror\n", installdir);
    } else {
        return line;
    }
    return buf;
}

}  // namespace

int put_update_settings(const char *templatedir, const char *installdir,
                        const t_update_settings *settings) {
    char source[1024], target[1024];
    UniqueFile in;
    if (join_path(source, sizeof source, templatedir, kScriptName)) in.reset(fopen(source, "r"));
    if (!in.valid()) {
        printf(kMsgNoTemplate);
        return -1;
    }
    // The new script is written beside the old one and renamed over it only
    // when whole: cron never finds it empty or cut short, and a failure
    // leaves the old one working. Installing into the package's own
    // directory, the template is the old script and is read through its
    // open stream to the end.
    t_new_file out;
    bool named = join_path(target, sizeof target, installdir, kScriptName);
    if (named) new_file_sweep(target);
    if (!named || new_file_begin(&out, target) != 0) {
        printf(kMsgNoScript, installdir);
        return -1;
    }

    char line[kLineSize];
    // A setting field (511 characters) or the installation directory (at
    // most 1023) behind its key: room for either whole.
    char setting[kSettingSize + 1024 + 16];
    while (fgets(line, sizeof line, in.get())) {
        if (put_line(out.fd.get(),
                     script_line(line, installdir, settings, setting, sizeof setting)) != 0) {
            printf(kMsgScriptWrite, installdir);
            return -1;
        }
    }
    if (ferror(in.get())) {
        printf(kMsgTemplateRead);
        return -1;
    }
    switch (new_file_finish(&out, 0755, false)) {
        case kNewFileOk:
            return 0;
        case kNewFileWriteFailed:
            printf(kMsgScriptWrite, installdir);
            return -1;
        default:
            printf(kMsgNoScript, installdir);
            return -1;
    }
}
