// CRC-32 (reflected, polynomial 0xEDB88320) of package payloads, and the
// joining of the CRCs of consecutive parts.
#ifndef VELTO_CRC_H
#define VELTO_CRC_H

#include <stdint.h>

// Byte-wise lookup table of the CRC-32.
extern const uint32_t crc32tab[256];

// CRC-32 of len bytes of buf continuing from crc (0 to start). Chaining
// calls over consecutive blocks gives the CRC of the whole; len 0 returns
// crc unchanged.
uint32_t c_crc32(const void *buf, uint32_t len, uint32_t crc);

// The CRC-32 of two blocks one after the other, from crc1 of the first and
// crc2 of the second, len2 bytes long (at most 2^31 - 1): so the parts of a
// large payload can be checked at once and joined.
uint32_t c_crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

#endif
