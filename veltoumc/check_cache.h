// The payload checks of one run, remembered: a package checked once is not
// read again while its file stays the same, neither for its CRC-32 nor for
// its signature, whose hash the same read computed. Uses nothing but the
// system.
#ifndef VELTO_VELTOUMC_CHECK_CACHE_H
#define VELTO_VELTOUMC_CHECK_CACHE_H

#include <stdint.h>
#include <sys/stat.h>

// The result remembered for the file st describes, checked against the
// header values filesize and crc: true with *result set when that file
// (device, inode, size and modification time unchanged) was checked against
// the same values in this run; false when it must be read.
bool check_cache_find(const struct stat &st, int32_t filesize, uint32_t crc, int *result);

// The size of the digest kept beside a result: the BLAKE2b-512 of the whole
// file, which a package's signature (prehashed form) is checked against.
enum { kCheckDigestBytes = 64 };

// Remember result (0 intact, -1 damaged) for the file st describes and the
// header values, and digest (kCheckDigestBytes, may be null) of the file's
// bytes when the same read computed it. Every file of a run is kept, as
// many as there are (one that cannot be, for want of memory, is read again).
void check_cache_store(const struct stat &st, int32_t filesize, uint32_t crc, int result,
                       const unsigned char *digest);

// Whether anything was remembered in this run for the file st describes
// (device, inode, size and modification time unchanged).
bool check_cache_knows(const struct stat &st);

// The digest remembered for the file st describes (device, inode, size and
// modification time unchanged): true with it copied to digest
// (kCheckDigestBytes), false when none was computed in this run.
bool check_cache_digest(const struct stat &st, unsigned char *digest);

// Run check(i, context) for each i below count, on up to workers cores at once,
// for what it leaves in the table: whoever checks those files next finds
// their results there. check must only read files and use the table;
// nothing is printed. The checks run on threads of their own while the
// caller waits (so its own calls do not depend on which thread took which
// check); where fewer than two threads can be started, or there is one
// check, the caller checks too.
void check_cache_warm(int count, int workers, void (*check)(int index, void *context),
                      void *context);

// How many checks to run at once on this machine: 1 to 4, or with hashing
// set (checks that compute a signature's hash, bound by the processor) 1
// to 8.
int check_cache_workers(bool hashing);

#endif
