// A file written beside its destination and put in its place only when it
// is whole: a failure at any point leaves the destination as it was.
#ifndef VELTO_INSTALL_NEWFILE_H
#define VELTO_INSTALL_NEWFILE_H

#include <sys/types.h>

#include "fileutil.h"

// Results of new_file_finish.
enum {
    kNewFileOk = 0,
    kNewFileWriteFailed = -1,  // mode, flush to disk or close failed
    kNewFilePlaceFailed = -2,  // the rename (or link) into place failed
    kNewFileExists = -3,       // no_replace, and dest exists: dest kept
};

// The temporary file and where it goes. The destructor removes a temporary
// file that was not put in place.
struct t_new_file {
    UniqueFd fd;
    char dest[1024];
    char temp[1024];
    t_new_file() : dest(), temp() {}
    ~t_new_file();
    t_new_file(const t_new_file &) = delete;
    t_new_file &operator=(const t_new_file &) = delete;
};

// Remove what a killed installer left of an earlier new_file_begin for
// dest: regular files named ".NAME.XXXXXX" (NAME dest's last component, six
// letters or digits) in dest's directory. Errors are passed over.
void new_file_sweep(const char *dest);

// Create the temporary file beside dest (".NAME.XXXXXX" in dest's
// directory), owned by the running user, mode 0600 until finished.
// Returns 0, or -1 with errno set (nothing created).
int new_file_begin(t_new_file *f, const char *dest);

// Give the file mode, force it to disk, close it and put it in place:
// renamed over dest, or with no_replace linked to dest only when no file of
// that name exists. Returns kNewFileOk, or another result with errno set;
// dest is unchanged and the temporary file removed on every failure.
int new_file_finish(t_new_file *f, mode_t mode, bool no_replace);

// Remove the temporary file now; errno is kept.
void new_file_discard(t_new_file *f);

#endif
