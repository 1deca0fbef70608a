#include "newfile.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpfunc.h"

t_new_file::~t_new_file() {
    new_file_discard(this);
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
