#include "atomicfile.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpfunc.h"

t_new_file::~t_new_file() {
    new_file_discard(this);
}

namespace {

// The length of the random part mkostemp gives a name.
const size_t kTempSuffix = 6;

}  // namespace

size_t temp_beside_name(const char *entry) {
    size_t len = strlen(entry);
    if (len < kTempSuffix + 3 || entry[0] != '.' || entry[len - kTempSuffix - 1] != '.') return 0;
    for (const char *p = entry + len - kTempSuffix; *p; p++)
        if (!isalnum((unsigned char)*p)) return 0;
    return len - kTempSuffix - 2;
}

void new_file_sweep(const char *dest) {
    const char *slash = strrchr(dest, '/');
    const char *name = slash ? slash + 1 : dest;
    char dir[kNewFilePathSize];
    int n = snprintf(dir, sizeof dir, "%.*s", slash ? (int)(slash - dest + 1) : 0, dest);
    if (n < 0 || (size_t)n >= sizeof dir || !name[0]) return;
    UniqueDir d(opendir(dir[0] ? dir : "."));
    if (!d.valid()) return;
    size_t len = strlen(name);
    while (struct dirent *e = readdir(d.get())) {
        if (temp_beside_name(e->d_name) != len || strncmp(e->d_name + 1, name, len) != 0) continue;
        struct stat st;
        // Only a file of ours: never through a link, never a directory.
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

int new_file_begin(t_new_file *f, const char *dest) {
    new_file_discard(f);
    if (!join_path(f->dest, sizeof f->dest, dest, "")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    f->fd.reset(create_temp_beside(dest, f->temp, sizeof f->temp));
    if (!f->fd.valid()) {
        f->temp[0] = '\0';
        return -1;
    }
    return 0;
}

int new_file_copy(t_new_file *f, int src, char *buf, size_t size) {
    for (;;) {
        ssize_t n = read_full(src, buf, size);
        if (n == 0) return kNewFileOk;
        // A failing read is no end of file: the copy would be cut short.
        if (n < 0) return kNewFileReadFailed;
        if (write_all(f->fd.get(), buf, (size_t)n) != 0) return kNewFileWriteFailed;
    }
}

int new_file_finish(t_new_file *f, mode_t mode, bool no_replace) {
    // The mode is set on the descriptor, so the umask has no say and no
    // other name ever shows the file with other permissions.
    if (fchmod(f->fd.get(), mode) != 0 || fsync(f->fd.get()) != 0 || f->fd.reset() != 0) {
        new_file_discard(f);
        return kNewFileWriteFailed;
    }
    if (no_replace) {
        // link fails when the name exists, where a test before a rename
        // would leave a moment for another file to appear under it.
        if (link(f->temp, f->dest) != 0) {
            int result = errno == EEXIST ? kNewFileExists : kNewFilePlaceFailed;
            new_file_discard(f);
            return result;
        }
        new_file_discard(f);
        return kNewFileOk;
    }
    if (rename(f->temp, f->dest) != 0) {
        new_file_discard(f);
        return kNewFilePlaceFailed;
    }
    f->temp[0] = '\0';
    return kNewFileOk;
}

void new_file_discard(t_new_file *f) {
    int saved = errno;
    f->fd.reset();
    if (f->temp[0]) unlink(f->temp);
    f->temp[0] = '\0';
    errno = saved;
}
