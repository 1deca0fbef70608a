// The RAR archive reader, archive side: the statuses, the handle, the
// signature and main header, and the walk over file headers of a RAR 2.x
// ("Rar!" 1A 07 00) or RAR 1.x ("RE~^") archive. Uses common/ only.
//
// Calling order: rar_open; rar_next_file and, for each entry wanted,
// rar_extract_current (rar/extract.h), until a status other than RAR_ST_OK;
// rar_close. The caller opens and closes the descriptors. One extraction at
// a time per process.
#ifndef VELTO_VELTOUPD_RAR_ARCHIVE_H
#define VELTO_VELTOUPD_RAR_ARCHIVE_H

#include <stddef.h>
#include <sys/types.h>

// Status of a reader operation.
enum {
    RAR_ST_OK = 0,            // success
    RAR_ST_END = 1,           // no further file header (single volume)
    RAR_ST_CHECK = 3,         // extracted length or checksum differs from the header
    RAR_ST_WRITE = 4,         // writing the output failed
    RAR_ST_MEMORY = 5,        // out of memory (rar_open)
    RAR_ST_NOT_RAR = 20,      // not a RAR archive, main header refused or cut short
    RAR_ST_READ = 21,         // a seek or read on the archive descriptor failed
    RAR_ST_CORRUPT = 22,      // unexpected end, bad file header, solid entry asked again
    RAR_ST_VOLUME = 23,       // the next volume is needed and was refused
    RAR_ST_HEADER_SIZE = 24,  // file header size below 20
};

// Longest entry name; a name buffer holds it, the backslash appended to a
// directory entry's name and the NUL.
enum { RAR_NAME_MAX = 1024, RAR_NAME_BUF = RAR_NAME_MAX + 2 };

// An open archive; opaque to callers.
struct t_rar_arch;

// Open the archive on descriptor fd, positioned at its start (the signature
// must stand there; it may lie inside a larger file, the archive running to
// the file's end). Stores a new handle in *handle. Returns RAR_ST_OK,
// RAR_ST_MEMORY or RAR_ST_NOT_RAR (also for a RAR 5 archive); on failure
// nothing is stored and nothing stays allocated.
int rar_open(int fd, t_rar_arch **handle);

// Skip the rest of the current entry and read the next file header. When
// name is given (RAR_NAME_BUF bytes at least) the entry name is copied there
// exactly as stored, with one backslash appended to a directory entry.
// Returns RAR_ST_OK, RAR_ST_END, RAR_ST_READ, RAR_ST_CORRUPT, RAR_ST_VOLUME or
// RAR_ST_HEADER_SIZE.
int rar_next_file(t_rar_arch *h, char *name);

// Release the handle (null is allowed); the archive descriptor stays open.
// Returns 0.
int rar_close(t_rar_arch *h);

// 1 when writing name below a destination directory would leave it: the name
// begins with "/" or has a ".." component between slashes; else 0. A
// backslash is an ordinary character of a file name here.
int rar_name_leaves_dest(const char *name);

// The reader's only ways to the outside world. rar_callbacks starts with
// the program's own: plain file access, malloc/free, every further volume
// refused, the empty password. Tests may replace entries.
struct t_rar_callbacks {
    ssize_t (*arch_read)(int fd, void *buf, size_t count);         // count or -1
    ssize_t (*arch_write)(int fd, const void *buf, size_t count);  // count or -1
    off_t (*arch_lseek)(int fd, off_t offset, int origin);         // offset or -1
    off_t (*arch_filepos)(int fd);                                 // offset or -1
    void *(*arch_alloc)(size_t size);                              // block or null
    void (*arch_free)(void *block);
    int (*archive_open_volume)(int volume);             // -1: refused
    void (*arch_get_password)(char *buf, size_t size);  // stores a password
};
extern t_rar_callbacks rar_callbacks;

#endif
