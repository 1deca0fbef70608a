// The encodings of the download client's requests: base64 for the Basic
// credentials, and the download form's body with its blanks and slashes
// escaped.
#include "http_encode.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

const char base64tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hextable[] = "0123456789ABCDEF";

}  // namespace

int encode_base64(const unsigned char *in, unsigned in_len, char *out, unsigned out_size,
                  unsigned *out_len) {
    if (!in || !out || !out_len) return -1;
    // Four characters for each started group of three bytes, so 4 bytes give 4 * (6 / 3) = 8. It
    // is computed in 64 bits because the rounding and the product could wrap for a large in_len.
    uint64_t L = 4 * ((static_cast<uint64_t>(in_len) + 2) / 3);
    // Stricter than the L + 1 bytes written below: 378 input bytes need 504 + 2 + 6 = 512, so they
    // just fit a 512-byte buffer, while 379 need 516 and are refused.
    if (out_size < L + 2 + L / 76) return -1;
    char *o = out;
    unsigned i = 0;
    for (; i + 2 < in_len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = base64tab[(v >> 18) & 63];
        *o++ = base64tab[(v >> 12) & 63];
        *o++ = base64tab[(v >> 6) & 63];
        *o++ = base64tab[v & 63];
    }
    // One byte left over gives two characters and "==", two give three and a single "=".
    if (i < in_len) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < in_len) v |= uint32_t{in[i + 1]} << 8;
        *o++ = base64tab[(v >> 18) & 63];
        *o++ = base64tab[(v >> 12) & 63];
        *o++ = i + 1 < in_len ? base64tab[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    *out_len = static_cast<unsigned>(L);
    return 0;
}

bool encode_credentials(const char *user, const char *password, char *out, unsigned out_size) {
    char joined[1024];
    int jl = snprintf(joined, sizeof joined, "%s:%s", user, password ? password : "");
    unsigned out_len = 0;
    // snprintf returns the length it wanted, so a cut join is caught here and never encoded as a
    // shorter password.
    bool ok = jl >= 0 && static_cast<size_t>(jl) < sizeof joined &&
              encode_base64(reinterpret_cast<unsigned char *>(joined), static_cast<unsigned>(jl),
                            out, out_size, &out_len) == 0;
    memset(joined, 0, sizeof joined);
    // encode_base64 writes nothing when it refuses, so out would otherwise keep its old content.
    if (!ok && out_size) out[0] = 0;
    return ok;
}

int encode_form(const char *dir, const char *name, const char *user, const char *password,
                char *out, size_t out_size) {
    char plain[4096];
    int n = snprintf(plain, sizeof plain, "file=%s%s&dir=%s&username=%s&password=%s&B1=Download",
                     dir, name, dir, user, password);
    size_t fl = 0;
    // An out_size of 0 must stop the loop before it starts, since out_size - 1 would wrap.
    bool fits = out_size > 0 && n >= 0 && static_cast<size_t>(n) < sizeof plain;
    for (const char *p = plain; fits && *p; p++) {
        bool esc = *p == ' ' || *p == '/';
        // One byte stays reserved for the NUL: with out_size 4, a single "/" still fits as "%2F".
        if (fl + (esc ? 3 : 1) > out_size - 1) {
            fits = false;
        } else if (esc) {
            unsigned char c = static_cast<unsigned char>(*p);
            out[fl++] = '%';
            out[fl++] = hextable[c >> 4];
            out[fl++] = hextable[c & 15];
        } else {
            out[fl++] = *p;
        }
    }
    memset(plain, 0, sizeof plain);  // it held the password
    if (!fits) {
        // The part already written may hold the user and password.
        memset(out, 0, out_size);
        return -1;
    }
    out[fl] = 0;
    return static_cast<int>(fl);
}
