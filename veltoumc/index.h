// veltoumc: the update index admin.ver, the package record and the tables of
// the server's and the mirror's packages, the key-line parser, the reader of
// the server's index and the section writer. Uses messages, texts.h and
// common/ only.
#ifndef VELTO_VELTOUMC_INDEX_H
#define VELTO_VELTOUMC_INDEX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// One package as an index section or a package header describes it. Texts
// are NUL-terminated and cut to their width - 1.
struct t_nup {
    char type[80];  // "base_module", "incremental_update" or the package name
    char version[80];
    int32_t build;
    int32_t app_build;
    char date[40];
    int32_t app_min;
    int32_t app_opt;
    int32_t req_mod;
    char display_name[160];
    char language[60];
    char platform[60];
    char file[256];  // server: the package URL; mirror: the file name
    int32_t filesize;
    int32_t disk_size;  // size of the file found in the mirror
    char description[1024];
    int32_t file_auth;  // 1: fetched through the download form
    uint32_t crc;
    char downloaded;  // fetched in this run
    char needed;      // selected for download
    char invalid;     // mirror copy whose payload fails its check
};

enum {
    kMaxNups = 10000,   // environment packages per table
    kLineSize = 512,    // index and header lines are read in pieces of 511
    kUrlSize = 1024,    // an expanded URL
    kUrlPartSize = 252  // server, path or file name taken from a URL
};

// The type of the base module and of the incremental update; any other type
// names an environment package.
const char kTypeBase[] = "base_module";
const char kTypeInc[] = "incremental_update";

// Section kinds as prs_check_section tells them.
enum { kSectionNone = 0, kSectionBase = 1, kSectionInc = 2, kSectionNup = 3 };
// Section kinds as write_nup_info_to_adminver takes them.
enum { kWriteBase = 0, kWriteInc = 1, kWriteNup = 2 };

// A table of environment packages that grows as records are added, up to
// kMaxNups: an index or a mirror of any size is held whole, within a bound
// on the memory an index from the network can make the run take.
struct t_nup_table {
    t_nup *rec;  // room for cap records
    int cap;
    t_nup &operator[](int i) const { return rec[i]; }
};

// Record i of table, cleared when it is new room, the table grown to hold
// it. Returns null when i is kMaxNups or more, or the memory cannot be had.
t_nup *nup_table_slot(t_nup_table *table, int i);

// The server's offer, filled from its admin.ver.
extern t_nup web_base, web_inc;
extern t_nup_table web_nup;
extern int web_nups;
// The packages found in the mirror directory.
extern t_nup loc_base, loc_inc;
extern t_nup_table loc_nup;
extern int loc_nups;

// Copy the first len characters of src into a text field of size bytes (at
// least 1), cut to size - 1 characters, so the neighbouring fields stay
// intact.
void copy_cut(char *field, size_t size, const char *src, size_t len);

// Section kind of line (kSection*; kSectionNone when it opens no section,
// name then untouched). name, when not null, receives "base_module",
// "incremental_update" or the text between the brackets, cut to
// kLineSize - 1 characters (name needs kLineSize bytes).
int prs_check_section(const char *line, char *name);

// Parse one key line into the field of the first key that matches, leaving
// the other fields alone. Returns 0, or -1 when no key matched.
int prs_check_nup(const char *line, t_nup *record);

// Read the server's index at path into web_base, web_inc, web_nup and
// web_nups (emptied first). Returns 0, or -1 with errno set and the tables
// empty when the file cannot be opened, is a directory or fails to be read.
int parse_new_admin_ver(const char *path);

// Write one section of a mirror index (kind kWrite*) to stream. Returns 0,
// or -1 when the stream reports a write error.
int write_nup_info_to_adminver(FILE *stream, const t_nup *record, int kind);

#endif
