// veltoumc: what a broken package download leaves for a later try, in the
// same run or the next: the bytes received, in ".NAME.partial" in the
// mirror directory beside the mirror's other temporary files, owner-only,
// and in ".NAME.partial.info" the URL, the index's length of the file and
// the validator the bytes came with. Uses http (the record of a resumed
// download) and common/.
#ifndef VELTO_VELTOUMC_PARTIAL_H
#define VELTO_VELTOUMC_PARTIAL_H

#include <stddef.h>

#include "http.h"

enum { kPartialPathSize = 1300 };

// The two files of one package's partial download.
struct t_partial {
    char data[kPartialPathSize];  // DIR/.NAME.partial: the bytes received
    char info[kPartialPathSize];  // DIR/.NAME.partial.info: what they are
};

// The partial files of the package file name in dir (ending in "/") into
// p. Returns false when the names do not fit.
bool partial_names(const char *dir, const char *name, t_partial *p);

// Take up into resume what p keeps of url, whole bytes long by the index:
// the bytes and their validator when the info names this URL and length
// and the data file is a regular file of the running user, not longer than
// whole (one as long is asked for its last byte again, so the server still
// confirms it). What does not fit is removed. Then partial_open. Returns 0
// (resume->have 0 when nothing was kept), or -1 with errno set when the
// data file cannot be made.
int partial_load(const t_partial *p, const char *url, long long whole, t_resume *resume);

// Make sure the data file exists, owner-only (it was removed when nothing
// of it was kept). Returns 0, or -1 with errno set.
int partial_open(const t_partial *p);

// Make resume ask, in the next try, for the rest of what the last try left
// in the file (nothing when it came without a validator).
void partial_continue(t_resume *resume);

// Keep for a later run what resume says the data file holds: its info is
// written when the file holds bytes that came with a validator; otherwise
// both files are removed. Returns true when it was kept.
bool partial_keep(const t_partial *p, const char *url, const t_resume *resume);

// Remove the info alone: while a try writes the data file, the info would
// not describe it.
void partial_forget(const t_partial *p);

// Remove both files.
void partial_drop(const t_partial *p);

// Whether entry (a name in a directory) is a file of a partial download:
// "." + NAME + ".partial" or + ".partial.info", NAME not empty. Returns
// NAME's length (NAME begins at entry + 1), or 0 when it is not.
size_t partial_file_name(const char *entry);

// Remove from dir the partial downloads of every package file name that
// keep (count names) does not hold. Call only while holding the mirror's
// lock. Returns the number of files removed, or -1 when dir cannot be read.
int partial_sweep(const char *dir, const char *const *keep, int count);

#endif
