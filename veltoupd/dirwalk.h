// Files below a directory reached through its descriptor only: every
// directory on the way opened without following a link, files created
// exclusively, trees removed without leaving them. What the environment
// upgrade uses so that nothing planted can send its writes elsewhere.
// Uses common/ only.
#ifndef VELTO_VELTOUPD_DIRWALK_H
#define VELTO_VELTOUPD_DIRWALK_H

#include <sys/types.h>

// Open the directory that holds name below the directory open on top:
// each component before the last "/" is opened with O_NOFOLLOW |
// O_DIRECTORY (empty components are passed over). Stores the start of the
// last component in *base. Returns a new descriptor, or -1 with errno set
// (ELOOP when a component is a link, ENOTDIR when it is no directory,
// EINVAL when name has no last component).
int open_parent_at(int top, const char *name, const char **base);

// Create name below top for writing with mode (umask applies), through
// open_parent_at and O_CREAT | O_EXCL | O_NOFOLLOW; a file already there
// (an earlier entry of the same name) is removed first, never followed.
// Returns the descriptor, or -1 with errno set.
int create_file_at(int top, const char *name, mode_t mode);

// Remove name below top and, when it is a directory, everything in it,
// without following any link (a link is removed itself). Returns 0 (also
// when name does not exist), or -1 with errno set when something stays.
int remove_tree_at(int top, const char *name);

#endif
