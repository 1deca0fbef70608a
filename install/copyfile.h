// Copying the install package's files into the installation directory.
#ifndef VELTO_INSTALL_COPYFILE_H
#define VELTO_INSTALL_COPYFILE_H

#include <sys/types.h>

// Results of copy_file and copy_new_file.
enum {
    kCopyOk = 0,
    kCopyFailed = -1,
    kCopyReadOnly = -2,  // the destination lies on a read-only file system
};

// Size of the copy block: every read and write moves at most this many bytes.
enum { copy_buffer_size = 131072 };

// The one block every copy goes through; the caller allocates it
// (copy_buffer_size bytes) before the first copy.
extern char *copy_buffer;

// Copy srcdir + name to destdir + name (both directories end in "/"). The
// copy is written to a new file beside the destination, owned by the running
// user with mode, and renamed over the destination only when it is whole:
// on a failure the earlier file stays as it was, and a running program is
// replaced like any other file. Returns kCopyOk, or kCopyFailed /
// kCopyReadOnly after printing the reason.
int copy_file(const char *srcdir, const char *destdir, const char *name, mode_t mode);

// As copy_file, but an existing destination (or symbolic link) of that name
// is left alone and kCopyOk returned without a message; only a destination
// that is the source itself (installing into the package) is written anew,
// to get mode. For files holding secrets or trust.
int copy_new_file(const char *srcdir, const char *destdir, const char *name, mode_t mode);

#endif
