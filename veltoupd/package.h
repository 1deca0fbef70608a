// The update package (.nup) reader: a package's header record, the header
// parser and the checked extraction of its payload. Uses common/, the key
// lookup of version_file and the return values.
#ifndef VELTO_VELTOUPD_PACKAGE_H
#define VELTO_VELTOUPD_PACKAGE_H

#include <stdint.h>
#include <sys/stat.h>

#include "fileutil.h"

#include "signature.h"

// One package header as the update applier reads it.
struct t_upd_info {
    char version[100];
    uint32_t build;
    uint32_t app_build;
    char path[1024];
    int32_t filesize;
    uint32_t app_min;
    uint32_t app_opt;
    uint32_t req_mod;
    char type[320];
    char platform[64];
    char language[64];
    char setup_program[36];
    uint32_t crc;
};

// Header-only reads look at no more than this many bytes of a package.
const int kHeaderReadLimit = 65536;

// The keys a package must be signed with, or null (the default): while set,
// ExtractFile with a target (and CheckPayload) checks the package against
// its signature file, its path followed by ".minisig", in the same pass
// that checks and writes the payload: the bytes checked are the bytes
// written, and a package that is not signed gives 112 before anything
// takes the target's name.
extern const t_sig_keyring *package_keys;

// The line, on standard output, that names a package (or a key file) and
// why it cannot be used: the path and the reason.
const char kMsgNotSigned[] = "%s: %s\r\n";

// Whether the file open on fd was changed since before was taken of it: its
// size, modification time or change time differs (the change time is set by
// every write and cannot be set back, so a rewrite whose modification time
// was restored still shows). An fstat failure counts as changed.
bool ChangedSince(int fd, const struct stat &before);

// Read the package at path. With target null only the header is read (at
// most kHeaderReadLimit bytes) and parsed into *info; otherwise the payload's
// CRC-32 is checked and, when it matches, the payload is written to target.
// Memory stays bounded whatever the package size: the file is streamed
// through one block buffer. Returns 0; 100 when the file cannot be opened or
// read, is empty or is not a regular file (errno then gives the failed
// call's reason, or 0 when none failed); 111 when no block buffer can be
// had; 101 when a marker is missing, "filesize" is negative or larger than
// the bytes after the data marker, or the CRC-32 differs (or, on
// the two-pass road, the file changed between its passes); 102 when
// target cannot be created or written (a partial target is removed); 112
// when package_keys are set and the package is not signed with one of them,
// whatever else is wrong with it (target is then not touched). *info is
// filled when both markers were found (0, 101 other than a missing marker,
// 102) and left as it was otherwise.
int ExtractFile(const char *path, const char *target, t_upd_info *info);

// ExtractFile with *why (may be null) set to the signature check's verdict
// when the result is 112: the reason the package does not count as signed,
// and the key ids it concerns.
int ExtractPackage(const char *path, const char *target, t_upd_info *info, t_sig_verdict *why);

// A package whose payload's CRC-32 matched, kept open to be read again.
struct t_checked_payload {
    UniqueFd fd;     // the package
    off_t offset;    // where the payload begins
    size_t len;      // its length
    struct stat st;  // the file as it was checked
};

// Check the payload of the package at path as ExtractFile with a target
// does (its signature too, with package_keys, in the same pass), without
// writing it anywhere, and keep the package open in *checked. Returns 0,
// 100, 101, 111 or 112 as ExtractFile, with *why (may be null) as
// ExtractPackage; *info is filled as there.
int CheckPayload(const char *path, t_upd_info *info, t_checked_payload *checked,
                 t_sig_verdict *why = nullptr);

// Whether the checked package was changed in place since (its size or
// modification time differs, or it cannot be looked at): what is read from
// it now is no longer what was checked.
bool PayloadChanged(const t_checked_payload *checked);

// Write the checked payload to target, read once more; a target that was
// not written whole is removed. Returns 0, 100, 101 (the package changed
// meanwhile), 102 or 111.
int WriteCheckedPayload(const t_checked_payload *checked, const char *target);

// The same into the descriptor out, which the caller created and removes
// on failure. Returns 0, 100, 101, 102 or 111.
int WriteCheckedPayloadTo(const t_checked_payload *checked, int out);

// Clear *info and fill it from a header text that starts at the header
// marker and ends at its first NUL byte. Keys are found by their first
// occurrence anywhere in the text (see ReadKeyNumber).
void ParseUpdInfo(const char *text, t_upd_info *info);

#endif
