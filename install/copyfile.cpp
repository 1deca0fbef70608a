#include "copyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"
#include "newfile.h"

char *copy_buffer;

namespace {

// Why the destination could not be made or put in place.
int report_create_error(int err, const char *destdir, const char *name) {
    switch (err) {
        case EACCES:
            printf(kMsgNoPrivileges, name, destdir);
            break;
        case ETXTBSY:
            printf(kMsgBusy, name);
            break;
        case EROFS:
            printf(kMsgReadOnly, name);
            return kCopyReadOnly;
        default:
            printf(kMsgCannotCreate, name, destdir);
            break;
    }
    return kCopyFailed;
}

// Read the next block, retrying interruptions. Returns the count, 0 at
// the end, -1 on a read error.
ssize_t read_block(int fd) {
    for (;;) {
        ssize_t n = read(fd, copy_buffer, copy_buffer_size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int copy_into(const char *srcdir, const char *destdir, const char *name, mode_t mode,
              bool keep_existing) {
    char source[1024], dest[1024];
    UniqueFd src;
    if (join_path(source, sizeof source, srcdir, name))
        src.reset(open(source, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) {
        printf(kMsgCannotOpen, name);
        return kCopyFailed;
    }
    if (!join_path(dest, sizeof dest, destdir, name))
        return report_create_error(ENAMETOOLONG, destdir, name);
    struct stat st;
    // Installing into the package's own directory makes a file its own
    // destination: that one is written anew, the operator's never.
    bool in_place = same_file(src.get(), dest);
    if (keep_existing && !in_place && lstat(dest, &st) == 0) return kCopyOk;

    new_file_sweep(dest);
    t_new_file out;
    if (new_file_begin(&out, dest) != 0) return report_create_error(errno, destdir, name);
    for (;;) {
        ssize_t n = read_block(src.get());
        if (n == 0) break;
        if (n < 0) {
            // A short copy of a program or a document is a failed copy.
            printf(kMsgReadError, name, destdir, name);
            return kCopyFailed;
        }
        if (write_all(out.fd.get(), copy_buffer, (size_t)n) != 0) {
            printf(kMsgDiskFull, name, destdir, name);
            return kCopyFailed;
        }
    }
    switch (new_file_finish(&out, mode, keep_existing && !in_place)) {
        case kNewFileOk:
        case kNewFileExists:
            return kCopyOk;
        case kNewFileWriteFailed:
            // Some file systems report a full disk only at the flush or close.
            printf(kMsgDiskFull, name, destdir, name);
            return kCopyFailed;
        default:
            return report_create_error(errno, destdir, name);
    }
}

}  // namespace

int copy_file(const char *srcdir, const char *destdir, const char *name, mode_t mode) {
    return copy_into(srcdir, destdir, name, mode, false);
}

int copy_new_file(const char *srcdir, const char *destdir, const char *name, mode_t mode) {
    return copy_into(srcdir, destdir, name, mode, true);
}
