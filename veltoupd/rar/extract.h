// The RAR archive reader, extraction side: unpacking the current entry into
// a descriptor, with the size and checksum checks on what it delivers. Uses
// rar/archive and rar/unrar_library (compressed and encrypted entries).
#ifndef VELTO_VELTOUPD_RAR_EXTRACT_H
#define VELTO_VELTOUPD_RAR_EXTRACT_H

#include "rar/archive.h"

// Extract the current entry into out (a negative out decodes and writes
// nothing). In a solid archive the entries passed over since the last
// extraction are decoded first. Returns RAR_ST_OK when the entry was written
// whole and matched its size and checksum, else RAR_ST_CHECK, RAR_ST_WRITE,
// RAR_ST_READ, RAR_ST_CORRUPT, RAR_ST_VOLUME or RAR_ST_HEADER_SIZE.
int rar_extract_current(t_rar_arch *h, int out);

// As rar_extract_current, without decoding the passed-over entries of a
// solid archive first.
int rar_extract_one(t_rar_arch *h, int out);

#endif
