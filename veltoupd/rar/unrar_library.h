// RAR reader, library side: the binding to the unRAR library that decodes
// compressed and encrypted entries for the reader's extraction step. Uses
// the handle (rar/handle.h) and the library's own header.
#ifndef VELTO_VELTOUPD_RAR_UNRAR_LIBRARY_H
#define VELTO_VELTOUPD_RAR_UNRAR_LIBRARY_H

#include "rar/handle.h"

// Decode (or decipher) the current entry with the library, delivering its
// data through rar_deliver. Returns the extraction's status: RAR_ST_OK,
// RAR_ST_CHECK (the library could not decode it), RAR_ST_WRITE, RAR_ST_READ,
// RAR_ST_CORRUPT (the library does not see the entry we see), RAR_ST_VOLUME
// or RAR_ST_MEMORY.
int proc_unpack(t_rar_arch *h);

// Nonzero: always hand the library a private copy of the archive, as on
// systems without /proc (tests set it to take that road).
extern int proc_copy_archive;

// Release the library's view of the archive held by h (none is fine).
void proc_release(t_rar_arch *h);

#endif
