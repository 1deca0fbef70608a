// Signatures of update packages in the minisign format: reading public-key
// files (one or more keys) and signature files, and checking a package
// against them. Ed25519 and BLAKE2b-512 come from OpenSSL; nothing here
// does cryptography of its own. Uses only the C library and OpenSSL.
#ifndef VELTO_SIGNATURE_H
#define VELTO_SIGNATURE_H

#include <stddef.h>
#include <stdint.h>

enum {
    kSigKeyIdBytes = 8,
    kSigPublicKeyBytes = 32,
    kSigBytes = 64,
    kSigMaxKeys = 16,               // keys one public-key file may hold
    kSigMaxRevoked = 64,            // keys one revoked-keys file may hold
    kSigMaxTrustedComment = 8192,   // bytes of a trusted comment, its NUL included
    kSigMaxFileBytes = 65536,       // size limit of a key or signature file
    kSigLegacyMaxBytes = 64 << 20,  // largest file checked against a legacy signature
};

// Results of the routines below; sig_result_txt gives their texts.
enum {
    kSigOk = 0,
    kSigNoSignature,     // the signature file does not exist
    kSigUnreadable,      // the signature file cannot be read or is too large
    kSigMalformed,       // the signature file is not a minisign signature
    kSigUnknownKey,      // signed by a key the key file does not hold
    kSigMismatch,        // the signature does not match the file's bytes
    kSigCommentAltered,  // the trusted comment is not the one that was signed
    kSigFileUnreadable,  // the signed file could not be read to its end
    kSigTooLarge,        // legacy signature over a file above kSigLegacyMaxBytes
    kSigKeysUnreadable,  // the public-key file cannot be read or is too large
    kSigKeysMalformed,   // the public-key file holds no key, a damaged line or too many keys
    kSigNoMemory,        // memory or an OpenSSL context could not be had
    kSigKeyRevoked,      // signed by a key the revoked-keys file lists
    kSigRevokedUnreadable,  // the revoked-keys file cannot be read or is too large
    kSigRevokedMalformed,   // the revoked-keys file holds a damaged line or too many keys
    kSigAllKeysRevoked,     // every key of the public-key file is revoked
    kSigResultCount
};

// Room for a key id as text: at most 16 hex digits and the NUL.
enum { kSigKeyIdTextSize = 2 * kSigKeyIdBytes + 1 };

// One public key: its id and its Ed25519 key.
struct t_sig_pubkey {
    unsigned char id[kSigKeyIdBytes];
    unsigned char key[kSigPublicKeyBytes];
};

// The keys of one public-key file, in file order, less those revoked; and
// the ids of the revoked keys, whose signatures are refused as such.
struct t_sig_keyring {
    int count;
    t_sig_pubkey keys[kSigMaxKeys];
    int revoked_count;
    unsigned char revoked[kSigMaxRevoked][kSigKeyIdBytes];
};

// The revoked-keys file that belongs to a public-key file: this name in the
// same directory.
const char kSigRevokedFileName[] = "velto.revoked";

// One signature file.
struct t_signature {
    int prehashed;  // 1: over the BLAKE2b-512 hash of the file ("ED"); 0: over the file ("Ed")
    unsigned char key_id[kSigKeyIdBytes];
    unsigned char sig[kSigBytes];
    char trusted_comment[kSigMaxTrustedComment];
    size_t trusted_len;
    unsigned char global_sig[kSigBytes];  // over sig and the trusted comment
};

// What a check found: its result and the key ids it concerns, as
// `minisign -V` prints them, so that a refusal can name the key that signed
// and the keys that were expected.
struct t_sig_verdict {
    int result;                         // kSigOk or the reason the file is not signed
    char signed_by[kSigKeyIdTextSize];  // the signature's key id; empty when none was read
    int expected_count;                 // keys checked against: the keyring's count
    char expected[kSigMaxKeys][kSigKeyIdTextSize];  // their ids, in file order
    int64_t timestamp;  // kSigOk: the trusted comment's "timestamp:", -1 when it has none
};

// Room for sig_verdict_text's text: the reason and every key id.
enum { kSigVerdictTextSize = 64 + (kSigMaxKeys + 1) * (kSigKeyIdTextSize + 4) };

// The text of a result above ("signature file missing", ...); an unknown
// value gives "unknown signature error".
const char *sig_result_txt(int result);

// Write key id (kSigKeyIdBytes) into out (kSigKeyIdTextSize bytes) as
// minisign names keys: the id read as a little-endian 64-bit number, in
// upper-case hex without leading zeros.
void sig_key_id_text(const unsigned char *id, char *out);

// Read the keys of a public-key file: lines "untrusted comment: ..." and
// empty lines are passed over, every other line must be the base64 of a
// key. Returns kSigOk, kSigKeysUnreadable or kSigKeysMalformed.
int sig_load_keys(const char *path, t_sig_keyring *ring);

// The same over text of len bytes already in memory.
int sig_parse_keys(const char *text, size_t len, t_sig_keyring *ring);

// Take the keys of the revoked-keys file at path (the public-key format;
// it may hold no key at all) out of ring and remember their ids, so that a
// signature by one of them is refused as kSigKeyRevoked. A file that does
// not exist revokes nothing. Returns kSigOk, kSigRevokedUnreadable,
// kSigRevokedMalformed, or kSigAllKeysRevoked when ring is left without a
// key.
int sig_load_revoked(const char *path, t_sig_keyring *ring);

// The path of the revoked-keys file beside the public-key file key_path
// (kSigRevokedFileName in its directory), into out (size bytes). Returns 1,
// or 0 when it does not fit.
int sig_revoked_file_name(const char *key_path, char *out, size_t size);

// Read a signature file. Returns kSigOk, kSigNoSignature (no such file),
// kSigUnreadable or kSigMalformed.
int sig_load_signature(const char *path, t_signature *sig);

// The same over text of len bytes already in memory.
int sig_parse_signature(const char *text, size_t len, t_signature *sig);

// Check the whole file open on fd, from its first byte to its end, against
// sig and a key of ring with sig's key id. Reads with pread, so the
// descriptor's offset is left where it was: the caller goes on to use the
// very bytes that were checked. Returns kSigOk, kSigUnknownKey, kSigMismatch,
// kSigCommentAltered, kSigFileUnreadable, kSigTooLarge or kSigNoMemory.
int sig_verify_fd(int fd, const t_signature *sig, const t_sig_keyring *ring);

// The same over len bytes in memory.
int sig_verify_buffer(const void *data, size_t len, const t_signature *sig,
                      const t_sig_keyring *ring);

// The size of a BLAKE2b-512 digest, which the prehashed form signs.
enum { kSigDigestBytes = 64 };

struct evp_md_ctx_st;

// An incremental BLAKE2b-512 of a file's bytes, fed block by block as the
// file is read for another purpose, so that a signature check needs no read
// of its own. Frees its OpenSSL context when it goes out of scope.
struct t_sig_hash {
    struct evp_md_ctx_st *ctx;  // null until begun, or when no context could be had
    t_sig_hash() : ctx(nullptr) {}
    ~t_sig_hash();
    t_sig_hash(const t_sig_hash &) = delete;
    t_sig_hash &operator=(const t_sig_hash &) = delete;
};

// Start the hash afresh. Returns kSigOk or kSigNoMemory.
int sig_hash_begin(t_sig_hash *h);

// Feed the next len bytes. Returns kSigOk, or kSigNoMemory when the hash
// was not begun or OpenSSL failed.
int sig_hash_update(t_sig_hash *h, const void *data, size_t len);

// The digest of all bytes fed (kSigDigestBytes) into out. Returns kSigOk or
// kSigNoMemory.
int sig_hash_final(t_sig_hash *h, unsigned char *out);

// Check sig, of the prehashed form, against digest, the BLAKE2b-512 of the
// file, with the keys of ring. Returns kSigOk, kSigUnknownKey, kSigMismatch
// (also for a legacy signature, which a digest cannot show valid),
// kSigCommentAltered or kSigNoMemory.
int sig_verify_digest(const unsigned char *digest, const t_signature *sig,
                      const t_sig_keyring *ring);

// The name of the signature file of the file at path: path followed by
// ".minisig", into out (size bytes). Returns 1, or 0 when it does not fit
// (out then holds a cut name).
int sig_file_name(const char *path, char *out, size_t size);

// A verdict of result against ring, with ring's key ids and no signing key:
// for a refusal found before any signature was read.
t_sig_verdict sig_verdict_of(int result, const t_sig_keyring *ring);

// Load the signature file sig_path and check the file open on fd against it
// with the keys of ring. Returns the verdict: the result of
// sig_load_signature or sig_verify_fd (kSigNoMemory when the signature
// cannot be held), the signature's key id once it was read, the ids of
// ring's keys, and for a valid signature the time its trusted comment gives.
t_sig_verdict sig_check_fd(int fd, const char *sig_path, const t_sig_keyring *ring);

// The seconds after "timestamp:" in a trusted comment of len bytes, as
// minisign writes it ("timestamp:1765432100\tfile:admin.ver"): at its start
// or after a blank or tab, digits only. Returns them, or -1 when there are
// none or they exceed a 63-bit number.
int64_t sig_comment_timestamp(const char *comment, size_t len);

// The reason of verdict with the key ids it concerns, as an administrator
// compares them with `minisign -V`: "signed by a key not in the public-key
// file (key id 1A2B..., expected 3C4D... or 5E6F...)"; without a signature
// read only the expected ids follow. Written into out (size bytes, cut
// when it does not fit).
void sig_verdict_text(const t_sig_verdict *verdict, char *out, size_t size);

// sig_check_fd with digest, the BLAKE2b-512 of the file open on fd computed
// beforehand (may be null): a signature of the prehashed form is checked
// against it without reading the file; a legacy one, or any without a
// digest, over the file's bytes read from fd. Returns the verdict as
// sig_check_fd.
t_sig_verdict sig_check_digest(int fd, const unsigned char *digest, const char *sig_path,
                               const t_sig_keyring *ring);

// A check of a file against its signature made while the file is read
// once, front to back, for another purpose: its bytes are hashed as they
// pass (prehashed form), or kept (legacy form, up to kSigLegacyMaxBytes).
// Frees what it holds when it goes out of scope.
struct t_sig_stream {
    t_signature sig;
    bool loaded;  // sig was read
    int result;   // kSigOk while the check can still succeed, else the reason
    t_sig_hash hash;
    unsigned char *bytes;  // the legacy form's copy of the file
    size_t len, cap;
    t_sig_stream() : sig(), loaded(false), result(kSigNoSignature), bytes(nullptr), len(0), cap(0) {}
    ~t_sig_stream();
    t_sig_stream(const t_sig_stream &) = delete;
    t_sig_stream &operator=(const t_sig_stream &) = delete;
};

// Load the signature file sig_path into *s and make it ready for the
// file's bytes. Returns kSigOk, or the reason no check can be made
// (sig_load_signature's results, kSigNoMemory).
int sig_stream_begin(t_sig_stream *s, const char *sig_path);

// The next len bytes of the file. A legacy signature over more than
// kSigLegacyMaxBytes turns the result into kSigTooLarge.
void sig_stream_update(t_sig_stream *s, const void *data, size_t len);

// Check all the bytes given with the keys of ring. Returns the verdict as
// sig_check_fd.
t_sig_verdict sig_stream_finish(t_sig_stream *s, const t_sig_keyring *ring);

#endif
