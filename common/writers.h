// Who besides the running user and root may write to a file or directory:
// its mode and owner read as "others may write", and the same told in a
// message. A directory others may write to lets them plant files in it. Uses
// only the C library.
#ifndef VELTO_WRITERS_H
#define VELTO_WRITERS_H

#include <stddef.h>
#include <sys/stat.h>

// Whether a user other than the running one and root may write to what st
// describes: its group or others may, or another user owns it (and may
// give himself the right).
bool others_may_write(const struct stat *st);

// "mode 0777, owner bob" for st (the owner's number when it has no name),
// into out (size bytes; cut when it does not fit).
void describe_mode_and_owner(const struct stat *st, char *out, size_t size);

// Room for describe_mode_and_owner's text with any user name.
enum { kModeOwnerTextSize = 300 };

#endif
