// Partial downloads kept in the mirror directory: their names, the info
// file that says what the bytes are, and their removal.
#include "partial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"

namespace {

const char kDataSuffix[] = ".partial";
const char kInfoSuffix[] = ".partial.info";
const mode_t kPrivateMode = 0600;

// What an info file says.
struct t_info {
    char url[1100];
    long long whole;
    char validator[kValidatorSize];
};

// Is st a regular file of the running user with no further link? Only such
// a file is taken up or written: a planted one is removed instead.
bool own_file(const struct stat *st) {
    return S_ISREG(st->st_mode) && st->st_uid == geteuid() && st->st_nlink == 1;
}

// The value of "key=" at the start of line into out (size bytes), its line
// end removed. Returns false when line holds another key or it does not fit.
bool take_value(const char *line, const char *key, char *out, size_t size) {
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != '=') return false;
    const char *v = line + n + 1;
    size_t len = strcspn(v, "\r\n");
    if (len >= size) return false;
    memcpy(out, v, len);
    out[len] = '\0';
    return true;
}

// Read the info file at path. Returns false when it is not there, not the
// running user's own, or not whole.
bool read_info(const char *path, t_info *info) {
    UniqueFile f(fopen_for_reading(path));
    struct stat st;
    if (!f.valid() || fstat(fileno(f.get()), &st) != 0 || !own_file(&st)) return false;
    info->url[0] = info->validator[0] = '\0';
    info->whole = -1;
    char line[1200], number[32];
    while (fgets(line, sizeof line, f.get())) {
        if (take_value(line, "whole", number, sizeof number)) {
            char *end = nullptr;
            info->whole = strtoll(number, &end, 10);
            if (end == number || *end) info->whole = -1;
        } else if (!take_value(line, "url", info->url, sizeof info->url)) {
            take_value(line, "validator", info->validator, sizeof info->validator);
        }
    }
    return !ferror(f.get()) && info->url[0] && info->whole > 0 && info->validator[0];
}

// The bytes the data file at path keeps, or -1 when it is not the running
// user's own regular file (it is then removed, whatever it is).
long long data_length(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (own_file(&st)) return st.st_size;
    unlink(path);
    return -1;
}

bool ends_with(const char *s, size_t len, const char *suffix) {
    size_t n = strlen(suffix);
    return len > n && memcmp(s + len - n, suffix, n) == 0;
}

}  // namespace

bool partial_names(const char *dir, const char *name, t_partial *p) {
    int a = snprintf(p->data, sizeof p->data, "%s.%s%s", dir, name, kDataSuffix);
    int b = snprintf(p->info, sizeof p->info, "%s.%s%s", dir, name, kInfoSuffix);
    return a > 0 && static_cast<size_t>(a) < sizeof p->data && b > 0 &&
           static_cast<size_t>(b) < sizeof p->info;
}

int partial_load(const t_partial *p, const char *url, long long whole, t_resume *resume) {
    resume->have = 0;
    resume->validator[0] = '\0';
    resume->whole = whole;
    t_info info;
    long long have = data_length(p->data);
    bool usable = have > 0 && read_info(p->info, &info) && strcmp(info.url, url) == 0 &&
                  info.whole == whole && have <= whole;
    if (usable) {
        resume->have = have < whole ? have : whole - 1;
        strcpymax(resume->validator, info.validator, sizeof resume->validator);
    } else if (have > 0) {
        unlink(p->data);
    }
    if (!usable) unlink(p->info);
    return partial_open(p);
}

int partial_open(const t_partial *p) {
    UniqueFd fd(open(p->data, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
    struct stat st;
    if (!fd.valid()) return -1;
    if (fstat(fd.get(), &st) != 0 || !own_file(&st)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

void partial_continue(t_resume *resume) {
    bool usable = resume->in_file > 0 && resume->got[0];
    resume->have = !usable                           ? 0
                   : resume->in_file < resume->whole ? resume->in_file
                                                     : resume->whole - 1;
    strcpymax(resume->validator, usable ? resume->got : "", sizeof resume->validator);
}

bool partial_keep(const t_partial *p, const char *url, const t_resume *resume) {
    if (resume->in_file <= 0 || !resume->got[0] || resume->whole <= 0) {
        partial_drop(p);
        return false;
    }
    char text[sizeof(t_info) + 64];
    int n = snprintf(text, sizeof text, "url=%s\nwhole=%lld\nvalidator=%s\n", url, resume->whole,
                     resume->got);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text ||
        replace_file_atomic(p->info, text, static_cast<size_t>(n), kPrivateMode) != 0) {
        partial_drop(p);
        return false;
    }
    return true;
}

void partial_forget(const t_partial *p) {
    unlink(p->info);
}

void partial_drop(const t_partial *p) {
    unlink(p->data);
    unlink(p->info);
}

size_t partial_file_name(const char *entry) {
    if (entry[0] != '.') return 0;
    size_t len = strlen(entry);
    const char *const suffixes[] = {kInfoSuffix, kDataSuffix};
    for (const char *suffix : suffixes)
        if (ends_with(entry, len, suffix) && len > strlen(suffix) + 1)
            return len - strlen(suffix) - 1;
    return 0;
}

int partial_sweep(const char *dir, const char *const *keep, int count) {
    UniqueDir d(opendir(dir[0] ? dir : "."));
    if (!d.valid()) return -1;
    int removed = 0;
    while (const struct dirent *e = readdir(d.get())) {
        size_t n = partial_file_name(e->d_name);
        if (n == 0) continue;
        bool kept = false;
        for (int i = 0; i < count && !kept; i++)
            kept = strlen(keep[i]) == n && memcmp(keep[i], e->d_name + 1, n) == 0;
        if (!kept && unlinkat(dirfd(d.get()), e->d_name, 0) == 0) removed++;
    }
    return removed;
}
