// Fuzz target: the minisign public-key and signature readers, the time of a
// trusted comment, and the check of a message against what they read. The input is split at its first two
// NUL bytes into key-file text, signature-file text and the message; the
// whole input is also read as either kind of file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    static t_sig_keyring ring;
    std::unique_ptr<t_signature> sig(new t_signature);
    sig_parse_keys(text, size, &ring);
    if (sig_parse_signature(text, size, sig.get()) == kSigOk)
        sig_comment_timestamp(sig->trusted_comment, sig->trusted_len);
    sig_comment_timestamp(text, size);

    const char *cut1 = static_cast<const char *>(memchr(text, '\0', size));
    if (!cut1) return 0;
    size_t keys_len = static_cast<size_t>(cut1 - text);
    const char *rest = cut1 + 1;
    size_t rest_len = size - keys_len - 1;
    const char *cut2 = static_cast<const char *>(memchr(rest, '\0', rest_len));
    if (!cut2) return 0;
    size_t sig_len = static_cast<size_t>(cut2 - rest);
    if (sig_parse_keys(text, keys_len, &ring) != kSigOk) return 0;
    if (sig_parse_signature(rest, sig_len, sig.get()) != kSigOk) return 0;
    sig_verify_buffer(cut2 + 1, rest_len - sig_len - 1, sig.get(), &ring);
    return 0;
}
