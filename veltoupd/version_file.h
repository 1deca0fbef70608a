// The installed-version file velto.ver: its record, its reader and writer,
// and the key lookup that package headers share. Uses common/, the
// return values and the error report only.
#ifndef VELTO_VELTOUPD_VERSION_FILE_H
#define VELTO_VELTOUPD_VERSION_FILE_H

#include <stdint.h>

// What velto.ver records about the installation.
struct t_act_ver {
    uint32_t mod_build;  // installed base module
    uint32_t build;      // installed virus database
    uint32_t app_build;  // installed program environment
    char version[64];    // database version text; "?" when unknown
    char platform[64];
    char language[64];
};

// Key lookup of velto.ver and package headers: the first occurrence of key
// anywhere in text (a plain substring) must be followed directly by "=";
// blanks and tabs after it are skipped. A word ends at a blank, tab, CR, LF
// or NUL and is cut to size-1 characters. Return 1 when a value was read
// into *out, 0 when the key is absent or its value does not fit the format
// (then *out is untouched).
int ReadKeyNumber(const char *text, const char *key, uint32_t *out);
int ReadKeyWord(const char *text, const char *key, char *out, int size);

// Read dir + "velto.ver" into rec (dir ends in a separator). rec is always
// filled, with defaults where the file gives nothing. Returns 0, 108 when
// the recorded platform cannot be updated here, 109 when the file cannot be
// opened, and 109 after a line on standard error when it is not a regular
// file or a read of it fails.
int LoadActVersionInfo(const char *dir, t_act_ver *rec);

// Write rec to dir + "velto.ver", replacing the old file in one step.
// Returns 0, or 110 when it cannot be written (the old file stays).
int SaveActVersionInfo(const char *dir, const t_act_ver *rec);

// Remove from dir the temporary files of a SaveActVersionInfo that was
// killed before its rename (".velto.ver.XXXXXX", regular, ours). Call only
// while holding the installation's lock.
void RemoveVersionTemps(const char *dir);

#endif
