// veltoumc: the signature of the server's index: admin.ver.minisig beside
// admin.ver, fetched like the index, and the index checked against it with
// the keys of --pubkey. What it found (signed or not, and when the index was
// signed) goes to the freshness check. Uses http, fetch (temporary files),
// tmpfiles, messages and common/.
#ifndef VELTO_VELTOUMC_INDEX_SIGNATURE_H
#define VELTO_VELTOUMC_INDEX_SIGNATURE_H

#include <stdint.h>

#include "signature.h"

struct t_http_target;

// What the index's signature told.
struct t_index_trust {
    int is_signed;                      // 1: by a key of --pubkey, with its timestamp
    int64_t timestamp;                  // when it was signed (seconds since 1970), if is_signed
    char key_id[kSigKeyIdTextSize];     // the key that signed it, if is_signed
    char url[2200];                     // the index, for messages
};

// Fetch index_path + ".minisig" from target without credentials (and
// without progress) into a temporary file beside index_file, check the
// fetched index index_file against it with keys, and remove it. index_url
// names the index in messages. An index the server offers no signature
// for (404) is taken as not signed; one whose signature could not be
// fetched for another reason too, with a warning. Returns 0 with *trust
// filled, or -1 after the remote check's "failed" line and the error: the
// signature does not verify or carries no "timestamp:", or required is set
// and there is no signature.
int check_index_signature(const t_http_target *target, const char *index_path,
                          const char *index_url, const char *index_file,
                          const t_sig_keyring *keys, bool required, t_index_trust *trust);

#endif
