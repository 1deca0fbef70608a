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

// Copy name (relative to the current directory) to destdir + name (destdir
// ends in "/"). A new file gets mode; an existing one is emptied and keeps
// its permissions; one that is the source itself is left as it is.
// Returns kCopyOk, or kCopyFailed / kCopyReadOnly after printing the reason.
int copy_file(const char *destdir, const char *name, mode_t mode);

// As copy_file, but the destination is only ever created, never replaced:
// an existing file (or symbolic link) of that name is left alone and
// kCopyOk returned without a message. For files holding secrets.
int copy_new_file(const char *destdir, const char *name, mode_t mode);

#endif
