#include "copyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"

char *copy_buffer;

namespace {

void report_open_error(int err, const char *destdir, const char *name) {
    switch (err) {
        case EACCES:
            printf(MSG_NO_PRIVILEGES, name, destdir);
            break;
        case ETXTBSY:
            printf(MSG_BUSY, name);
            break;
        case EROFS:
            printf(MSG_READ_ONLY, name);
            break;
        default:
            printf(MSG_CANNOT_CREATE, name, destdir);
            break;
    }
}

// Read the next block, retrying interruptions. Returns the count, 0 at
// the end, -1 on a read error.
ssize_t read_block(int fd) {
    for (;;) {
        ssize_t n = read(fd, copy_buffer, copy_buffer_size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int copy_into(const char *destdir, const char *name, mode_t mode, int create_flags) {
    UniqueFd src(open(name, O_RDONLY));
    if (!src.valid()) {
        printf(MSG_CANNOT_OPEN, name);
        return kCopyFailed;
    }
    char dest[1024];
    UniqueFd dst;
    int err = ENAMETOOLONG;
    if (join_path(dest, sizeof dest, destdir, name)) {
        // Installing into the package's own directory makes a file its own
        // destination: emptying it would lose it, and it is in place already.
        if (same_file(src.get(), dest)) return kCopyOk;
        dst.reset(open(dest, O_WRONLY | O_CREAT | create_flags, mode));
        err = errno;
    }
    if (!dst.valid()) {
        if (err == EEXIST && (create_flags & O_EXCL)) return kCopyOk;
        report_open_error(err, destdir, name);
        return err == EROFS ? kCopyReadOnly : kCopyFailed;
    }

    for (;;) {
        ssize_t n = read_block(src.get());
        if (n == 0) break;
        if (n < 0) {
            // A short copy of a program or a document is a failed copy.
            dst.reset();
            unlink(dest);
            printf(MSG_READ_ERROR, name, destdir, name);
            return kCopyFailed;
        }
        if (write_all(dst.get(), copy_buffer, (size_t)n) != 0) {
            dst.reset();
            unlink(dest);
            printf(MSG_DISK_FULL, name, destdir, name);
            return kCopyFailed;
        }
    }
    // Some file systems report a full disk only when the file is closed.
    if (dst.reset() != 0) {
        unlink(dest);
        printf(MSG_DISK_FULL, name, destdir, name);
        return kCopyFailed;
    }
    return kCopyOk;
}

}  // namespace

int copy_file(const char *destdir, const char *name, mode_t mode) {
    return copy_into(destdir, name, mode, O_TRUNC);
}

int copy_new_file(const char *destdir, const char *name, mode_t mode) {
    return copy_into(destdir, name, mode, O_EXCL);
}
