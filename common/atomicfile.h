// A file written beside its destination and put in its place only when it
// is whole: a failure at any point leaves the destination as it was. The
// installer's files, veltoumc's copies into the mirror and mknup's packages
// are all written so.
#ifndef VELTO_ATOMICFILE_H
#define VELTO_ATOMICFILE_H

#include <stddef.h>
#include <sys/types.h>

#include "fileutil.h"

// Results of new_file_copy and new_file_finish.
enum {
    kNewFileOk = 0,
    kNewFileWriteFailed = -1,  // a write, the mode, flush to disk or close failed
    kNewFilePlaceFailed = -2,  // the rename (or link) into place failed
    kNewFileExists = -3,       // no_replace, and dest exists: dest kept
    kNewFileReadFailed = -4,   // new_file_copy: the source could not be read
};

// Room for a destination's path and for its temporary file's.
enum { kNewFilePathSize = 4096 };

// The temporary file and where it goes. The destructor removes a temporary
// file that was not put in place.
struct t_new_file {
    UniqueFd fd;
    char dest[kNewFilePathSize];
    char temp[kNewFilePathSize];
    t_new_file() : dest(), temp() {}
    ~t_new_file();
    t_new_file(const t_new_file &) = delete;
    t_new_file &operator=(const t_new_file &) = delete;
};

// Whether entry (a name in a directory) is one new_file_begin gives a
// temporary file: "." + NAME + "." + six letters or digits, NAME not empty.
// Returns NAME's length (NAME begins at entry + 1), or 0 when it is not.
size_t temp_beside_name(const char *entry);

// Remove what a killed run left of an earlier new_file_begin for dest:
// regular files named ".NAME.XXXXXX" (NAME dest's last component) in dest's
// directory. Errors are passed over.
void new_file_sweep(const char *dest);

// Create the temporary file beside dest (".NAME.XXXXXX" in dest's
// directory), owned by the running user, mode 0600 until finished.
// Returns 0, or -1 with errno set (nothing created).
int new_file_begin(t_new_file *f, const char *dest);

// Write what src holds from its offset on to the end into the file, through
// buf (size bytes at a time). Returns kNewFileOk, or kNewFileReadFailed or
// kNewFileWriteFailed with errno set; the file is then left to the caller.
int new_file_copy(t_new_file *f, int src, char *buf, size_t size);

// Give the file mode, force it to disk, close it and put it in place:
// renamed over dest, or with no_replace linked to dest only when no file of
// that name exists. The directory is not flushed; a caller that needs the
// new name durable syncs it (sync_parent_directory). Returns kNewFileOk, or
// another result with errno set; dest is unchanged and the temporary file
// removed on every failure.
int new_file_finish(t_new_file *f, mode_t mode, bool no_replace);

// Remove the temporary file now; errno is kept.
void new_file_discard(t_new_file *f);

#endif
