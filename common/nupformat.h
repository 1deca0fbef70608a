// The update package's markers and the two steps both package readers take
// alike: finding a marker in a buffer, and the CRC-32 of a payload range read
// from a file in blocks. How the header itself is read differs between the
// readers on purpose; each says why (veltoupd/package.cpp,
// veltoumc/inventory.cpp).
#ifndef VELTO_NUPFORMAT_H
#define VELTO_NUPFORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "fileutil.h"

// The header marker.
const char kNupInfoMarker[] = "[update_info]";
// The data marker: "[update_data]", CR, LF, 0x1A and the zero byte that ends
// the literal.
const char kNupDataMarker[] = "[update_data]\r\n\x1a";
// The length of either marker's bracketed name, and of the whole data marker.
const size_t kNupMarkerLen = sizeof kNupInfoMarker - 1;
const size_t kNupDataMarkerLen = sizeof kNupDataMarker;
static_assert(kNupMarkerLen == 13 && kNupDataMarkerLen == 17, "the markers' lengths");

// How find_nup_marker compares a candidate with the marker.
enum { kMarkerExactCase = 0, kMarkerAnyCase = 1 };

// Search buf (len bytes) for the first "[" at which the marker_len bytes of
// marker begin, compared byte for byte or (kMarkerAnyCase) with letters in
// either case. Only a "[" with at least room bytes (room >= marker_len) from
// it to len can begin one: the first without that room ends the search.
// Returns the marker's offset, or -1 when there is none; *cut (may be null)
// then gets where a search over the bytes that follow buf must begin again:
// the "[" that ended the search, or len.
long find_nup_marker(const char *buf, size_t len, const char *marker, size_t marker_len,
                     size_t room, int compare, size_t *cut);

// Results of stream_payload.
enum { kStreamOk = 0, kStreamReadFailed = -1, kStreamWriteFailed = -2 };

// Read up to len bytes of fd from offset off on, in blocks of up to cap
// bytes through buf, with pread (fd's offset stays where it is, so several
// threads may read one file); chain their CRC-32 into *crc when crc is set,
// and write them to out when out >= 0. Stops early at the end of the file;
// *done gets the count read. A failed write ends the writing, and the
// reading too unless a CRC is chained: that goes on to the end, so that a
// damaged payload still shows as damaged. Returns kStreamOk, or
// kStreamReadFailed or kStreamWriteFailed with errno set (a failed read
// outweighs a failed write).
int stream_payload(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc, int out,
                   size_t *done);

// stream_payload that also shows each block read to watch (may be null), so
// that one read serves another check of the same bytes.
int stream_payload_watched(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc,
                           int out, const t_block_watch *watch, size_t *done);

#endif
