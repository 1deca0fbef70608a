#include "copyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"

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
    // A run killed between linking a kept file into place and removing its
    // temporary name left that name: it goes even when the file is kept.
    new_file_sweep(dest);
    if (keep_existing && !in_place && lstat(dest, &st) == 0) return kCopyOk;

    t_new_file out;
    if (new_file_begin(&out, dest) != 0) return report_create_error(errno, destdir, name);
    switch (new_file_copy(&out, src.get(), copy_buffer, copy_buffer_size)) {
        case kNewFileOk:
            break;
        case kNewFileReadFailed:
            // A short copy of a program or a document is a failed copy.
            printf(kMsgReadError, name, destdir, name);
            return kCopyFailed;
        default:
            printf(kMsgDiskFull, name, destdir, name);
            return kCopyFailed;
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
