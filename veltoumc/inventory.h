// veltoumc: the mirror inventory: the packages lying in the mirror directory,
// their payload check, the selection of what to download and the writing of
// the mirror's admin.ver. Uses the update index, messages and common/.
#ifndef VELTO_VELTOUMC_INVENTORY_H
#define VELTO_VELTOUMC_INVENTORY_H

#include "fileutil.h"
#include "index.h"
#include "signature.h"

// The keys of --pubkey, or null: without them no signature is looked at.
// With them a package counts only together with a valid signature by one of
// them in NAME.nup.minisig beside it.
extern const t_sig_keyring *package_keys;

// Check the package file at path against the signature file sig_path with
// package_keys. Returns the verdict: kSigOk or the kSig* reason it is not
// signed, with the key ids it concerns.
t_sig_verdict check_package_signature(const char *path, const char *sig_path);

// Scan the mirror directory dir (ending in "/") into loc_base, loc_inc,
// loc_nup and loc_nups; with package_keys, a package without a valid
// signature is marked invalid like a damaged one. Returns the number of
// package files accepted, or -1 when the directory cannot be opened.
int parse_local_nups(const char *dir);

// parse_local_nups that also tells whether the scan was complete: a package
// that cannot be opened or read, or a listing that fails part way, is
// reported with its reason, left out of the tables and counted in
// *unreadable (may be null). Returns the same as parse_local_nups.
int scan_local_nups(const char *dir, int *unreadable);

// prs_extract_nup_info's result for a package that cannot be opened or read
// (errno set): its state is unknown, which is not the same as damaged.
enum { kNupUnreadable = -2 };

// Fill record from the header of the package file at path, measure the file
// and check its payload (a damaged one is marked invalid with build and
// app_build 0). Returns 0, -1 when the file has no header marker, or
// kNupUnreadable when it cannot be opened or a read fails.
int prs_extract_nup_info(const char *path, t_nup *record);

// A package checked while it is received: its header read from its first
// block, its payload's CRC-32 (and with package_keys the hash its signature
// is checked against) computed as its bytes come, so that the downloaded
// file is not read back. Give &watch to the download, after
// receive_check_begin; receive_check_end once the file is written whole
// remembers for the run what was found, as a check of the file would.
struct t_receive_check {
    char head[65536];  // the first bytes, where the header and the data marker lie
    size_t head_len;
    off_t received;    // the bytes seen
    bool settled;      // the first block was looked at
    bool usable;       // it held a header: what follows can be checked
    bool has_payload;  // and a data marker, with a size that is not negative
    bool lost;         // bytes came out of order: no check
    t_nup record;      // the header
    off_t payload;     // where the payload begins
    uint32_t crc;
    size_t crc_bytes;  // payload bytes the CRC took
    bool hashing;
    t_sig_hash hash;
    t_block_watch watch;
};

// Make rc ready for a package's bytes.
void receive_check_begin(t_receive_check *rc);

// The package received is the file at path now: remember its header and
// what its check found (a package whose header could not be read whole
// from its first block, or whose file does not hold the bytes seen, is left
// to the check that reads it).
void receive_check_end(t_receive_check *rc, const char *path);

// Check the payload of the package at path against record's filesize and
// crc. Returns 0 when it is intact, -1 otherwise.
int check_nup(const t_nup *record, const char *path);

// The first of count records of table whose type is a case-insensitive
// prefix of name (stricmp), or null.
t_nup *find_nup_by_name(int count, t_nup *table, const char *name);

// Mark the server packages the mirror needs, considering the environment
// packages named in names. Returns the number of packages marked.
int mark_needed_nups(int count, char **names);

// Rescan dir and write its admin.ver from what lies there, replacing the old
// one in one step and flushing it and the directory to disk; an index that
// already holds those bytes is left untouched. Returns 0, or -1 (reported)
// when the scan was not complete (the old index is then kept) or the index
// cannot be written.
int create_admin_ver(const char *dir);

// Remove from dir the temporary files that a run killed while replacing
// admin.ver or a package left behind ("." + name + ".XXXXXX"). Call only
// while holding the mirror's lock. Returns the number removed (a file that
// cannot be removed is reported), or -1 when dir cannot be read.
int remove_leftover_temps(const char *dir);

#endif
