#include "dirwalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"

namespace {

// Trees deeper than this are not descended into (removal then fails).
const int kMaxDepth = 64;

int RemoveTree(int top, const char *name, int depth) {
    if (unlinkat(top, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return -1;
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    int fd = openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    UniqueDir holder(d);
    int r = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) r = -1;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (RemoveTree(fd, e->d_name, depth + 1) != 0) r = -1;
    }
    if (r != 0) return -1;
    return unlinkat(top, name, AT_REMOVEDIR);
}

}  // namespace

int open_parent_at(int top, const char *name, const char **base) {
    UniqueFd at(fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return -1;
    const char *p = name;
    for (;;) {
        const char *slash = strchr(p, '/');
        if (!slash) break;
        size_t n = static_cast<size_t>(slash - p);
        if (n > 0) {
            char part[256];
            if (n >= sizeof part) {
                errno = ENAMETOOLONG;
                return -1;
            }
            memcpy(part, p, n);
            part[n] = '\0';
            at.reset(openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!at.valid()) return -1;
        }
        p = slash + 1;
    }
    if (*p == '\0') {
        errno = EINVAL;
        return -1;
    }
    *base = p;
    return at.release();
}

int create_file_at(int top, const char *name, mode_t mode) {
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(top, name, &base));
    if (!parent.valid()) return -1;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent.get(), base, flags, mode);
    if (fd < 0 && errno == EEXIST && unlinkat(parent.get(), base, 0) == 0)
        fd = openat(parent.get(), base, flags, mode);
    return fd;
}

int remove_tree_at(int top, const char *name) {
    return RemoveTree(top, name, 0);
}
