// veltoumc: the update index (admin.ver), the package tables of the server
// and of the mirror, the mirror inventory and selection, and the download of
// the selected packages into the mirror.
#ifndef VELTO_VELTOUMC_UPDATE_H
#define VELTO_VELTOUMC_UPDATE_H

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
    kMaxNups = 20,      // environment packages per table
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

// The server's offer, filled from its admin.ver.
extern t_nup web_base, web_inc, web_nup[kMaxNups];
extern int web_nups;
// The packages found in the mirror directory.
extern t_nup loc_base, loc_inc, loc_nup[kMaxNups];
extern int loc_nups;

// Copy the first len characters of src into a text field of size bytes (at
// least 1), cut to size - 1 characters, so the neighbouring fields stay
// intact. Returns nothing.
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
// web_nups (emptied first). Returns 0, or -1 when the file cannot be opened.
int parse_new_admin_ver(const char *path);

// Write one section of a mirror index (kind kWrite*) to stream. Returns 0,
// or -1 when the stream reports a write error.
int write_nup_info_to_adminver(FILE *stream, const t_nup *record, int kind);

// Scan the mirror directory dir (ending in "/") into loc_base, loc_inc,
// loc_nup and loc_nups. Returns the number of package files accepted, or -1
// when the directory cannot be opened.
int parse_local_nups(const char *dir);

// Fill record from the header of the package file at path, measure the file
// and check its payload (a damaged one is marked invalid with build and
// app_build 0). Returns 0, or -1 when the file cannot be opened or has no
// header marker.
int prs_extract_nup_info(const char *path, t_nup *record);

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
// one in one step. Returns 0, or -1 (reported) when it cannot be written.
int create_admin_ver(const char *dir);

// Copy src to dst (dst_size bytes) with %CurrentDisk% and %CurrentPath%
// expanded, any case. Returns 0, or -1 when the result did not fit (dst then
// holds the cut text).
int replace_variables(const char *src, char *dst, size_t dst_size);

// Expand url and split it into server, path and file name (kUrlPartSize
// bytes each). Returns 0, or -1 when it does not begin with "http://" or a
// part does not fit; the outputs are then untouched.
int parse_url(const char *url, char *server, char *path, char *file);

// Fetch one package URL into tmp_path, through the download form when
// file_auth is 1. Returns the download result code (kDluMalformedUrl when
// the URL cannot be used).
int download_nup(const char *url, const char *tmp_path, int file_auth, const char *user,
                 const char *password);

// Fetch every marked package into a temporary file, then move the intact
// ones into dir (ending in "/"). Returns nothing: failures are reported and
// passed over.
void download_marked_nups(const char *dir, const char *user, const char *password);

// Move src to dst (replacing dst, mode 0644); across file systems by a copy.
// Returns 0, or -1 (src then stays unless the copy was tried).
int movefile(const char *dst, const char *src);

// Copy src over dst in one step (a reader sees the old or the new file),
// mode 0644. Returns 0, or -1 with dst unchanged.
int copyfile(const char *dst, const char *src);

// Host part of a server setting (an optional "http://", up to the first
// "/") into server (size bytes, cut). Returns nothing.
void get_server_from_url(const char *url, char *server, size_t size);

// Path part of a server setting (from the first "/" after the host, else
// "/") into path (size bytes, cut). Returns nothing.
void get_path_from_url(const char *url, char *path, size_t size);

// Create the temporary file name exclusively (mode 0600, no link followed);
// when the name is taken, a unique name beginning with it instead. The name
// used goes to out (out_size bytes). Returns the open descriptor, or -1.
int create_tmp_file(const char *name, char *out, size_t out_size);

// Print the server's packages to standard output (query mode). Returns
// nothing; never fails.
void list_web_nups(char verbose);

// Print the marked packages through print_message (check mode). Returns
// nothing; never fails.
void list_marked_nups(void);

#endif
