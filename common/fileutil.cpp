#include "fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int write_all(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// read_full, or with positioned set pread_full from offset off.
ssize_t read_until_full(int fd, void *buf, size_t len, bool positioned, off_t off) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = positioned ? ::pread(fd, p + got, len - got, off + static_cast<off_t>(got))
                               : ::read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

ssize_t read_full(int fd, void *buf, size_t len) {
    return read_until_full(fd, buf, len, false, 0);
}

ssize_t pread_full(int fd, void *buf, size_t len, off_t off) {
    return read_until_full(fd, buf, len, true, off);
}

int create_temp_beside(const char *path, char *tmp, size_t tmp_size) {
    const char *slash = strrchr(path, '/');
    int dirlen = slash ? static_cast<int>(slash - path + 1) : 0;
    const char *name = slash ? slash + 1 : path;
    int n = snprintf(tmp, tmp_size, "%.*s.%s.XXXXXX", dirlen, path, name);
    if (n < 0 || static_cast<size_t>(n) >= tmp_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkostemp(tmp, O_CLOEXEC);
}

int replace_file_atomic(const char *path, const void *data, size_t len, mode_t mode) {
    char tmp[4096];
    UniqueFd fd(create_temp_beside(path, tmp, sizeof tmp));
    if (!fd.valid()) return -1;
    if (write_all(fd.get(), data, len) != 0 || fchmod(fd.get(), mode) != 0 ||
        fsync(fd.get()) != 0 || fd.reset() != 0 || rename(tmp, path) != 0) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    return sync_parent_directory(path);
}

int sync_directory(const char *dir) {
    UniqueFd d(open(dir[0] ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid() || fsync(d.get()) != 0) return -1;
    return d.reset();
}

int sync_parent_directory(const char *path) {
    char dir[4096];
    const char *slash = strrchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return sync_directory(dir);
}

FILE *fopen_for_reading(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return nullptr;
    struct stat st;
    int saved;
    if (fstat(fileno(f), &st) != 0)
        saved = errno;
    else if (S_ISDIR(st.st_mode))
        saved = EISDIR;
    else
        return f;
    fclose(f);
    errno = saved;
    return nullptr;
}

int same_file(int fd, const char *path) {
    struct stat ours, theirs;
    return fstat(fd, &ours) == 0 && stat(path, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
           ours.st_ino == theirs.st_ino;
}
