// The one number reader of the project, for values written as "key=%d".
#ifndef VELTO_NUMPARSE_H
#define VELTO_NUMPARSE_H

#include <stdint.h>

// Read a decimal number at s: blanks and tabs are skipped, then an optional
// sign and at least one digit. Any value from -2147483648 to 4294967295 is
// stored exactly as its 32-bit pattern (so "4294967295" and "-1" both give
// 0xFFFFFFFF). Longer digit strings are consumed whole and keep the low 32
// bits of their value, as a 32-bit field written from a wider conversion
// would; nothing overflows. Returns 1 and sets *out (and *end, if given, to
// the first character after the digits), or 0 when no digit follows and
// leaves *out untouched.
int parse_number32(const char *s, uint32_t *out, const char **end);

// The same into a signed field.
int parse_int32(const char *s, int32_t *out, const char **end);

// Read the decimal digits at s (no blanks, no sign) as a number of up to 63
// bits, such as seconds since 1970. Returns 1 and sets *out (and *end, if
// given, to the first character after the digits), or 0 when no digit
// follows or the value exceeds 2^63 - 1; *out is then left untouched.
int parse_digits63(const char *s, int64_t *out, const char **end);

#endif
