#include "version_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "numparse.h"
#include "report.h"
#include "retvals.h"

namespace {

const char kVersionFile[] = "velto.ver";

const char kVersionTemplate[] =
    "#Tento subor je potrebny pre spravnu funkciu automatickej aktualzacie VELTO\r\n"
    "#Nemente udaje obsiahnute v tomto subore\r\n"
    "[info]\r\n"
    "language=%s\r\n"
    "platform=%s\r\n"
    "version=%s\r\n"
    "build=%d\r\n"
    "mod_build=%d\r\n"
    "app_build=%d\r\n";

// The text right after "key=" at key's first occurrence, or null.
const char *ValueAfterKey(const char *text, const char *key) {
    const char *at = strstr(text, key);
    if (!at) return nullptr;
    at += strlen(key);
    if (*at != '=') return nullptr;
    at++;
    while (*at == ' ' || *at == '\t')
        at++;
    return at;
}

bool EndsWord(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

int ReadKeyNumber(const char *text, const char *key, uint32_t *out) {
    const char *v = ValueAfterKey(text, key);
    return v ? parse_number32(v, out, nullptr) : 0;
}

int ReadKeyWord(const char *text, const char *key, char *out, int size) {
    const char *v = ValueAfterKey(text, key);
    if (!v || EndsWord(*v) || size <= 0) return 0;
    int n = 0;
    while (!EndsWord(v[n]))
        n++;
    if (n > size - 1) n = size - 1;  // cut to the field
    memcpy(out, v, static_cast<size_t>(n));
    out[n] = '\0';
    return 1;
}

int LoadActVersionInfo(const char *dir, t_act_ver *rec) {
    memset(rec, 0, sizeof *rec);
    strcpymax(rec->version, "?", sizeof rec->version);

    char path[2048];
    if (!join_path(path, sizeof path, dir, kVersionFile)) return kRetNotInstalled;
    // O_NONBLOCK: a FIFO planted under the name must not hang the run.
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return kRetNotInstalled;
    // Anything but a regular file, or a file that cannot be read, is no
    // record of the installation: going on with defaults would end in
    // velto.ver rewritten with every build 0.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        ReportPathError(path);
        return kRetNotInstalled;
    }
    if (!S_ISREG(st.st_mode)) {
        Report(kMsgNotRegular, path);
        return kRetNotInstalled;
    }

    // Only the first 65535 bytes are searched; the file is a few lines.
    static char text[65536];
    ssize_t got = read_full(fd.get(), text, sizeof text - 1);
    if (got < 0) {
        ReportPathError(path);
        return kRetNotInstalled;
    }
    if (got > 0) {
        text[got] = '\0';
        ReadKeyNumber(text, "build", &rec->build);
        ReadKeyNumber(text, "mod_build", &rec->mod_build);
        ReadKeyNumber(text, "app_build", &rec->app_build);
        ReadKeyWord(text, "language", rec->language, sizeof rec->language);
        ReadKeyWord(text, "platform", rec->platform, sizeof rec->platform);
        ReadKeyWord(text, "version", rec->version, sizeof rec->version);
    }
    fd.reset();

    if (rec->platform[0] != '\0' &&
        (stricmp(rec->platform, "win98") == 0 || stricmp(rec->platform, "winnt") == 0))
        return kRetRefused;
    return 0;
}

int SaveActVersionInfo(const char *dir, const t_act_ver *rec) {
    char path[2048];
    if (!join_path(path, sizeof path, dir, kVersionFile)) return kRetVersionSaveError;
    char text[1024];
    int n = snprintf(text, sizeof text, kVersionTemplate, rec->language, rec->platform,
                     rec->version, static_cast<int>(rec->build), static_cast<int>(rec->mod_build),
                     static_cast<int>(rec->app_build));
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return kRetVersionSaveError;
    // Written beside the old file and renamed over it: a reader never sees a
    // half-written velto.ver, and a failed write leaves the old one intact.
    if (replace_file_atomic(path, text, static_cast<size_t>(n), 0644) != 0)
        return kRetVersionSaveError;
    return 0;
}

void RemoveVersionTemps(const char *dir) {
    UniqueDir d(opendir(dir[0] ? dir : "."));
    if (!d.valid()) return;
    // ".velto.ver." and the six characters mkstemp put there.
    const size_t prefix = sizeof "." - 1 + sizeof kVersionFile - 1 + 1;
    while (const struct dirent *e = readdir(d.get())) {
        const char *n = e->d_name;
        if (strlen(n) != prefix + 6 || n[0] != '.' ||
            strncmp(n + 1, kVersionFile, sizeof kVersionFile - 1) != 0 || n[prefix - 1] != '.')
            continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dirfd(d.get()), n, 0);
    }
}
