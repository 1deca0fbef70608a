#include "numparse.h"

int parse_number32(const char *s, uint32_t *out, const char **end) {
    while (*s == ' ' || *s == '\t')
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        s++;
    }
    if (*s < '0' || *s > '9') return 0;
    uint32_t v = 0;  // unsigned arithmetic wraps modulo 2^32: defined
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10u + static_cast<uint32_t>(*s - '0');
    if (negative) v = 0u - v;
    *out = v;
    if (end) *end = s;
    return 1;
}

int parse_int32(const char *s, int32_t *out, const char **end) {
    uint32_t v;
    if (!parse_number32(s, &v, end)) return 0;
    *out = static_cast<int32_t>(v);
    return 1;
}

int parse_digits63(const char *s, int64_t *out, const char **end) {
    if (*s < '0' || *s > '9') return 0;
    const uint64_t limit = INT64_MAX;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned digit = static_cast<unsigned>(*s - '0');
        if (v > (limit - digit) / 10u) return 0;
        v = v * 10u + digit;
    }
    *out = static_cast<int64_t>(v);
    if (end) *end = s;
    return 1;
}
