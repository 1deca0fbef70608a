#include "signature.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

#include "fileutil.h"
#include "numparse.h"

namespace {

const char kCommentPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
const size_t kCommentPrefixLen = sizeof kCommentPrefix - 1;
const size_t kTrustedPrefixLen = sizeof kTrustedPrefix - 1;
// Algorithm marks at the start of a key or signature.
const char kAlgPlain[] = "Ed";
const char kAlgHashed[] = "ED";
const size_t kHashBlock = 65536;
const size_t kBlake2bBytes = kSigDigestBytes;

const char *const kResultTxt[kSigResultCount] = {
    "signature valid",
    "signature file missing",
    "signature file unreadable",
    "signature file damaged",
    "signed by a key not in the public-key file",
    "signature does not match the file",
    "trusted comment altered",
    "file unreadable",
    "file too large for a legacy signature",
    "public-key file unreadable",
    "public-key file damaged",
    "not enough memory",
    "signed by a revoked key",
    "revoked-keys file unreadable",
    "revoked-keys file damaged",
    "every key of the public-key file is revoked",
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The next line of text from *pos: its start and length without the LF and
// a CR before it. Returns 0 at the end of the text.
int next_line(const char *text, size_t len, size_t *pos, const char **line, size_t *line_len) {
    if (*pos >= len) return 0;
    const char *start = text + *pos;
    const char *nl = static_cast<const char *>(memchr(start, '\n', len - *pos));
    size_t n = nl ? static_cast<size_t>(nl - start) : len - *pos;
    *pos += n + (nl ? 1 : 0);
    if (n > 0 && start[n - 1] == '\r') n--;
    *line = start;
    *line_len = n;
    return 1;
}

int starts_with(const char *line, size_t len, const char *prefix, size_t prefix_len) {
    return len >= prefix_len && memcmp(line, prefix, prefix_len) == 0;
}

// Decode a base64 line that must hold exactly n bytes (n <= 96) into out.
// Returns 1, or 0 when the line is not that.
int decode_exact(const char *line, size_t len, unsigned char *out, size_t n) {
    size_t groups = (n + 2) / 3;
    unsigned char buf[128];
    if (len != groups * 4 || groups * 3 > sizeof buf) return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool pad_place = i >= len - (groups * 3 - n);
        bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '/';
        if (pad_place ? c != '=' : !b64) return 0;
    }
    int got =
        EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char *>(line), static_cast<int>(len));
    if (got != static_cast<int>(groups * 3)) return 0;
    memcpy(out, buf, n);
    return 1;
}

// Read a whole small file into buf (kSigMaxFileBytes). Returns its length,
// -1 when it cannot be read, is no regular file or is larger, with errno
// set. O_NONBLOCK: a FIFO planted at the name must not hang the run.
ssize_t read_small_file(const char *path, char *buf) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    ssize_t n = read_full(fd.get(), buf, kSigMaxFileBytes + 1);
    if (n > kSigMaxFileBytes) {
        errno = EFBIG;
        return -1;
    }
    return n;
}

PkeyPtr make_key(const unsigned char *key) {
    return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, kSigPublicKeyBytes),
                   EVP_PKEY_free);
}

// Ed25519 check of sig over msg. Returns 1 valid, 0 invalid, -1 no memory.
int ed25519_verify(EVP_PKEY *key, const unsigned char *sig, const unsigned char *msg, size_t len) {
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return -1;
    return EVP_DigestVerify(ctx.get(), sig, kSigBytes, msg, len) == 1 ? 1 : 0;
}

// BLAKE2b-512 of the whole file on fd into out. Returns kSigOk,
// kSigFileUnreadable or kSigNoMemory.
int hash_fd(int fd, unsigned char *out) {
    t_sig_hash h;
    HeapBuffer block(kHashBlock);
    if (!block.valid() || sig_hash_begin(&h) != kSigOk) return kSigNoMemory;
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, block.get(), kHashBlock, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kSigFileUnreadable;
        if (n == 0) break;
        if (sig_hash_update(&h, block.get(), static_cast<size_t>(n)) != kSigOk)
            return kSigNoMemory;
        at += n;
    }
    return sig_hash_final(&h, out);
}

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};
using MallocPtr = std::unique_ptr<unsigned char, FreeDeleter>;

// The whole file on fd, read with pread into a block of at most
// kSigLegacyMaxBytes that *data comes to own. Returns kSigOk,
// kSigFileUnreadable, kSigTooLarge or kSigNoMemory.
int slurp_fd(int fd, MallocPtr *data, size_t *len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return kSigFileUnreadable;
    if (st.st_size > kSigLegacyMaxBytes) return kSigTooLarge;
    // One byte more than the file holds shows, without a second read, that
    // it ends where fstat said; a file that grows meanwhile grows the block.
    size_t cap = static_cast<size_t>(st.st_size) + 1, got = 0;
    MallocPtr buf(static_cast<unsigned char *>(malloc(cap)));
    if (!buf) return kSigNoMemory;
    for (;;) {
        if (got == cap) {
            if (cap > kSigLegacyMaxBytes) return kSigTooLarge;
            size_t next = cap > kSigLegacyMaxBytes / 2 ? kSigLegacyMaxBytes + 1 : cap * 2;
            unsigned char *grown = static_cast<unsigned char *>(realloc(buf.get(), next));
            if (!grown) return kSigNoMemory;
            buf.release();
            buf.reset(grown);
            cap = next;
        }
        ssize_t n = pread(fd, buf.get() + got, cap - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kSigFileUnreadable;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kSigLegacyMaxBytes) return kSigTooLarge;
    *data = std::move(buf);
    *len = got;
    return kSigOk;
}

// Check sig's signature of msg (the file or its hash) and then its global
// signature over sig and the trusted comment, with each key of sig's id.
int verify_message(const unsigned char *msg, size_t len, const t_signature *sig,
                   const t_sig_keyring *ring) {
    for (int i = 0; i < ring->revoked_count; i++)
        if (memcmp(ring->revoked[i], sig->key_id, kSigKeyIdBytes) == 0) return kSigKeyRevoked;
    int result = kSigUnknownKey;
    for (int i = 0; i < ring->count; i++) {
        const t_sig_pubkey *k = &ring->keys[i];
        if (memcmp(k->id, sig->key_id, kSigKeyIdBytes) != 0) continue;
        PkeyPtr key = make_key(k->key);
        if (!key) return kSigNoMemory;
        int r = ed25519_verify(key.get(), sig->sig, msg, len);
        if (r < 0) return kSigNoMemory;
        if (r == 0) {
            result = kSigMismatch;
            continue;
        }
        unsigned char global[kSigBytes + kSigMaxTrustedComment];
        memcpy(global, sig->sig, kSigBytes);
        memcpy(global + kSigBytes, sig->trusted_comment, sig->trusted_len);
        r = ed25519_verify(key.get(), sig->global_sig, global, kSigBytes + sig->trusted_len);
        if (r < 0) return kSigNoMemory;
        if (r == 1) return kSigOk;
        result = kSigCommentAltered;
    }
    return result;
}

// The keys of text (len bytes) in the public-key format into keys (up to
// max of them), their number into *count: lines "untrusted comment: ..." and
// empty lines are passed over, every other line must be the base64 of a
// key. Returns 1, or 0 when a line is not one or there are more than max.
bool parse_key_lines(const char *text, size_t len, t_sig_pubkey *keys, int max, int *count) {
    *count = 0;
    size_t pos = 0;
    const char *line;
    size_t n;
    while (next_line(text, len, &pos, &line, &n)) {
        if (n == 0 || starts_with(line, n, kCommentPrefix, kCommentPrefixLen)) continue;
        unsigned char raw[2 + kSigKeyIdBytes + kSigPublicKeyBytes];
        if (*count == max || !decode_exact(line, n, raw, sizeof raw) ||
            memcmp(raw, kAlgPlain, 2) != 0)
            return false;
        t_sig_pubkey *k = &keys[(*count)++];
        memcpy(k->id, raw + 2, kSigKeyIdBytes);
        memcpy(k->key, raw + 2 + kSigKeyIdBytes, kSigPublicKeyBytes);
    }
    return true;
}

// Remove from ring every key whose id is id, keeping the order of the rest.
void drop_key_id(t_sig_keyring *ring, const unsigned char *id) {
    int kept = 0;
    for (int i = 0; i < ring->count; i++)
        if (memcmp(ring->keys[i].id, id, kSigKeyIdBytes) != 0) ring->keys[kept++] = ring->keys[i];
    ring->count = kept;
}

}  // namespace

t_sig_hash::~t_sig_hash() {
    EVP_MD_CTX_free(ctx);
}

int sig_hash_begin(t_sig_hash *h) {
    if (!h->ctx) h->ctx = EVP_MD_CTX_new();
    if (!h->ctx || EVP_DigestInit_ex(h->ctx, EVP_blake2b512(), nullptr) != 1) return kSigNoMemory;
    return kSigOk;
}

int sig_hash_update(t_sig_hash *h, const void *data, size_t len) {
    if (!h->ctx || EVP_DigestUpdate(h->ctx, data, len) != 1) return kSigNoMemory;
    return kSigOk;
}

int sig_hash_final(t_sig_hash *h, unsigned char *out) {
    unsigned int len = 0;
    if (!h->ctx || EVP_DigestFinal_ex(h->ctx, out, &len) != 1 || len != kBlake2bBytes)
        return kSigNoMemory;
    return kSigOk;
}

int sig_verify_digest(const unsigned char *digest, const t_signature *sig,
                      const t_sig_keyring *ring) {
    // The legacy form signs the file itself, which its hash cannot stand for.
    if (!sig->prehashed) return kSigMismatch;
    return verify_message(digest, kBlake2bBytes, sig, ring);
}

const char *sig_result_txt(int result) {
    if (result < 0 || result >= kSigResultCount) return "unknown signature error";
    return kResultTxt[result];
}

void sig_key_id_text(const unsigned char *id, char *out) {
    uint64_t n = 0;
    for (int i = kSigKeyIdBytes; i-- > 0;)
        n = n << 8 | id[i];
    snprintf(out, kSigKeyIdTextSize, "%" PRIX64, n);
}

int sig_parse_keys(const char *text, size_t len, t_sig_keyring *ring) {
    ring->count = 0;
    ring->revoked_count = 0;
    if (!parse_key_lines(text, len, ring->keys, kSigMaxKeys, &ring->count)) return kSigKeysMalformed;
    return ring->count > 0 ? kSigOk : kSigKeysMalformed;
}

int sig_load_keys(const char *path, t_sig_keyring *ring) {
    ring->count = 0;
    ring->revoked_count = 0;
    HeapBuffer buf(kSigMaxFileBytes + 1);
    if (!buf.valid()) return kSigNoMemory;
    ssize_t n = read_small_file(path, buf.get());
    if (n < 0) return kSigKeysUnreadable;
    return sig_parse_keys(buf.get(), static_cast<size_t>(n), ring);
}

int sig_load_revoked(const char *path, t_sig_keyring *ring) {
    HeapBuffer buf(kSigMaxFileBytes + 1);
    std::unique_ptr<t_sig_pubkey[]> revoked(new (std::nothrow) t_sig_pubkey[kSigMaxRevoked]);
    if (!buf.valid() || !revoked) return kSigNoMemory;
    ssize_t n = read_small_file(path, buf.get());
    if (n < 0) return errno == ENOENT ? kSigOk : kSigRevokedUnreadable;
    int count = 0;
    if (!parse_key_lines(buf.get(), static_cast<size_t>(n), revoked.get(), kSigMaxRevoked, &count))
        return kSigRevokedMalformed;
    // Revoked by id: whatever key bytes come with an id, a signature naming
    // it is refused.
    for (int i = 0; i < count; i++) {
        drop_key_id(ring, revoked[i].id);
        if (ring->revoked_count < kSigMaxRevoked)
            memcpy(ring->revoked[ring->revoked_count++], revoked[i].id, kSigKeyIdBytes);
    }
    return ring->count > 0 ? kSigOk : kSigAllKeysRevoked;
}

int sig_revoked_file_name(const char *key_path, char *out, size_t size) {
    const char *slash = strrchr(key_path, '/');
    int dir_len = slash ? static_cast<int>(slash - key_path + 1) : 0;
    int n = snprintf(out, size, "%.*s%s", dir_len, key_path, kSigRevokedFileName);
    return n >= 0 && static_cast<size_t>(n) < size;
}

int sig_parse_signature(const char *text, size_t len, t_signature *sig) {
    memset(sig, 0, sizeof *sig);
    size_t pos = 0;
    const char *line;
    size_t n;
    if (!next_line(text, len, &pos, &line, &n) ||
        !starts_with(line, n, kCommentPrefix, kCommentPrefixLen))
        return kSigMalformed;

    unsigned char raw[2 + kSigKeyIdBytes + kSigBytes];
    if (!next_line(text, len, &pos, &line, &n) || !decode_exact(line, n, raw, sizeof raw))
        return kSigMalformed;
    if (memcmp(raw, kAlgHashed, 2) == 0)
        sig->prehashed = 1;
    else if (memcmp(raw, kAlgPlain, 2) != 0)
        return kSigMalformed;
    memcpy(sig->key_id, raw + 2, kSigKeyIdBytes);
    memcpy(sig->sig, raw + 2 + kSigKeyIdBytes, kSigBytes);

    if (!next_line(text, len, &pos, &line, &n) ||
        !starts_with(line, n, kTrustedPrefix, kTrustedPrefixLen))
        return kSigMalformed;
    size_t clen = n - kTrustedPrefixLen;
    if (clen >= sizeof sig->trusted_comment || memchr(line + kTrustedPrefixLen, '\0', clen))
        return kSigMalformed;
    memcpy(sig->trusted_comment, line + kTrustedPrefixLen, clen);
    sig->trusted_len = clen;

    if (!next_line(text, len, &pos, &line, &n) ||
        !decode_exact(line, n, sig->global_sig, kSigBytes))
        return kSigMalformed;
    return kSigOk;
}

int sig_load_signature(const char *path, t_signature *sig) {
    memset(sig, 0, sizeof *sig);
    HeapBuffer buf(kSigMaxFileBytes + 1);
    if (!buf.valid()) return kSigNoMemory;
    ssize_t n = read_small_file(path, buf.get());
    if (n < 0) return errno == ENOENT ? kSigNoSignature : kSigUnreadable;
    return sig_parse_signature(buf.get(), static_cast<size_t>(n), sig);
}

int sig_verify_buffer(const void *data, size_t len, const t_signature *sig,
                      const t_sig_keyring *ring) {
    if (!sig->prehashed)
        return verify_message(static_cast<const unsigned char *>(data), len, sig, ring);
    unsigned char hash[kBlake2bBytes];
    unsigned int hlen = 0;
    if (EVP_Digest(data, len, hash, &hlen, EVP_blake2b512(), nullptr) != 1 || hlen != kBlake2bBytes)
        return kSigNoMemory;
    return verify_message(hash, sizeof hash, sig, ring);
}

int sig_verify_fd(int fd, const t_signature *sig, const t_sig_keyring *ring) {
    if (sig->prehashed) {
        unsigned char hash[kBlake2bBytes];
        int r = hash_fd(fd, hash);
        if (r != kSigOk) return r;
        return verify_message(hash, sizeof hash, sig, ring);
    }
    // Pure Ed25519 signs the message itself, so the legacy form needs the
    // whole file in memory; the size limit keeps that bounded.
    MallocPtr data;
    size_t len = 0;
    int r = slurp_fd(fd, &data, &len);
    if (r != kSigOk) return r;
    return verify_message(data.get(), len, sig, ring);
}

int sig_file_name(const char *path, char *out, size_t size) {
    int n = snprintf(out, size, "%s.minisig", path);
    return n >= 0 && static_cast<size_t>(n) < size;
}

t_sig_verdict sig_verdict_of(int result, const t_sig_keyring *ring) {
    t_sig_verdict verdict = {};
    verdict.result = result;
    verdict.timestamp = -1;
    verdict.expected_count = ring->count;
    for (int i = 0; i < ring->count; i++)
        sig_key_id_text(ring->keys[i].id, verdict.expected[i]);
    return verdict;
}

t_sig_verdict sig_check_fd(int fd, const char *sig_path, const t_sig_keyring *ring) {
    return sig_check_digest(fd, nullptr, sig_path, ring);
}

namespace {

// The verdict result for sig against ring, with the time its trusted
// comment gives when it is valid.
t_sig_verdict verdict_for(int result, const t_signature &sig, const t_sig_keyring *ring) {
    t_sig_verdict verdict = sig_verdict_of(result, ring);
    sig_key_id_text(sig.key_id, verdict.signed_by);
    if (result == kSigOk) verdict.timestamp = sig_comment_timestamp(sig.trusted_comment, sig.trusted_len);
    return verdict;
}

}  // namespace

t_sig_verdict sig_check_digest(int fd, const unsigned char *digest, const char *sig_path,
                               const t_sig_keyring *ring) {
    std::unique_ptr<t_signature> sig(new (std::nothrow) t_signature);
    int result = sig ? sig_load_signature(sig_path, sig.get()) : kSigNoMemory;
    if (result != kSigOk) return sig_verdict_of(result, ring);
    if (digest && sig->prehashed)
        result = sig_verify_digest(digest, sig.get(), ring);
    else
        result = sig_verify_fd(fd, sig.get(), ring);
    return verdict_for(result, *sig, ring);
}

t_sig_stream::~t_sig_stream() {
    free(bytes);
}

int sig_stream_begin(t_sig_stream *s, const char *sig_path) {
    s->len = 0;
    s->result = sig_load_signature(sig_path, &s->sig);
    s->loaded = s->result == kSigOk;
    if (s->result == kSigOk && s->sig.prehashed) s->result = sig_hash_begin(&s->hash);
    return s->result;
}

void sig_stream_update(t_sig_stream *s, const void *data, size_t len) {
    if (s->result != kSigOk || len == 0) return;
    if (s->sig.prehashed) {
        s->result = sig_hash_update(&s->hash, data, len);
        return;
    }
    // Pure Ed25519 signs the message itself: the legacy form keeps the
    // file, within the limit that bounds its memory.
    if (len > kSigLegacyMaxBytes - s->len) {
        s->result = kSigTooLarge;
        return;
    }
    if (s->len + len > s->cap) {
        size_t cap = s->cap ? s->cap : kHashBlock;
        while (cap < s->len + len)
            cap *= 2;
        if (cap > kSigLegacyMaxBytes) cap = kSigLegacyMaxBytes;
        unsigned char *grown = static_cast<unsigned char *>(realloc(s->bytes, cap));
        if (!grown) {
            s->result = kSigNoMemory;
            return;
        }
        s->bytes = grown;
        s->cap = cap;
    }
    memcpy(s->bytes + s->len, data, len);
    s->len += len;
}

t_sig_verdict sig_stream_finish(t_sig_stream *s, const t_sig_keyring *ring) {
    if (!s->loaded) return sig_verdict_of(s->result, ring);
    int result = s->result;
    if (result == kSigOk && !s->sig.prehashed) {
        static const unsigned char kNothing = 0;  // an empty file has no copy
        result = verify_message(s->bytes ? s->bytes : &kNothing, s->len, &s->sig, ring);
    } else if (result == kSigOk) {
        unsigned char digest[kBlake2bBytes];
        result = sig_hash_final(&s->hash, digest);
        if (result == kSigOk) result = sig_verify_digest(digest, &s->sig, ring);
    }
    return verdict_for(result, s->sig, ring);
}

int64_t sig_comment_timestamp(const char *comment, size_t len) {
    static const char kStamp[] = "timestamp:";
    const size_t stamp_len = sizeof kStamp - 1;
    for (size_t at = 0; at + stamp_len <= len; at++) {
        bool word_start = at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t';
        if (!word_start || memcmp(comment + at, kStamp, stamp_len) != 0) continue;
        // Copied out, since the comment need not end in a NUL; more digits
        // than the buffer holds cannot be a 63-bit number.
        char digits[21];
        size_t n = 0, i = at + stamp_len;
        for (; i < len && comment[i] >= '0' && comment[i] <= '9'; i++) {
            if (n == sizeof digits - 1) return -1;
            digits[n++] = comment[i];
        }
        digits[n] = '\0';
        int64_t seconds;
        return parse_digits63(digits, &seconds, nullptr) ? seconds : -1;
    }
    return -1;
}

namespace {

// Append text to out (size bytes) at *used, cut when it does not fit.
void append_text(char *out, size_t size, size_t *used, const char *text) {
    if (*used + 1 >= size) return;
    int n = snprintf(out + *used, size - *used, "%s", text);
    if (n < 0) return;
    *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
}

}  // namespace

void sig_verdict_text(const t_sig_verdict *verdict, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    append_text(out, size, &used, sig_result_txt(verdict->result));
    append_text(out, size, &used, " (");
    if (verdict->signed_by[0]) {
        append_text(out, size, &used, "key id ");
        append_text(out, size, &used, verdict->signed_by);
        append_text(out, size, &used, ", ");
    }
    append_text(out, size, &used, "expected ");
    if (verdict->expected_count == 0) append_text(out, size, &used, "no key");
    for (int i = 0; i < verdict->expected_count; i++) {
        if (i > 0) append_text(out, size, &used, i + 1 == verdict->expected_count ? " or " : ", ");
        append_text(out, size, &used, verdict->expected[i]);
    }
    append_text(out, size, &used, ")");
}
