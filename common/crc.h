// CRC-32 (reflected, polynomial 0xEDB88320) of package payloads.
#ifndef VELTO_CRC_H
#define VELTO_CRC_H

#include <stdint.h>

// Byte-wise lookup table of the CRC-32.
extern const uint32_t crc32tab[256];

// CRC-32 of len bytes of buf continuing from crc (0 to start). Chaining
// calls over consecutive blocks gives the CRC of the whole; len 0 returns
// crc unchanged.
uint32_t c_crc32(const void *buf, uint32_t len, uint32_t crc);

#endif
