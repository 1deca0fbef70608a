// veltoumc: what the client encodes into its requests: base64, the Basic
// credentials built on it, and the body of the server's download form.
// Uses the C library only.
#ifndef VELTO_VELTOUMC_HTTP_ENCODE_H
#define VELTO_VELTOUMC_HTTP_ENCODE_H

#include <stddef.h>

// Base64 of in_len bytes of in into out (out_size bytes), NUL-terminated,
// length in *out_len. Returns 0, or -1 with nothing written when a pointer
// is null or out_size is below L + 2 + L / 76 (L the text's length).
int encode_base64(const unsigned char *in, unsigned in_len, char *out, unsigned out_size,
                  unsigned *out_len);

// Base64 of "user:password" (a null password reads as empty) into out
// (out_size bytes). Returns true, or false when it does not fit (out is
// then empty).
bool encode_credentials(const char *user, const char *password, char *out, unsigned out_size);

// The download form's body for the package dir+name with user and password,
// every blank and "/" written as %XX, into out (out_size bytes). Returns
// its length, or -1 when it does not fit (the form is refused, not cut; out
// is then wiped).
int encode_form(const char *dir, const char *name, const char *user, const char *password,
                char *out, size_t out_size);

#endif
