// veltoumc: the package download into the mirror (index variables, URL
// splitting, the two download phases with their retries and resumed
// downloads, moves, query and check listings). Takes the settings record
// from its caller. Uses http, index, inventory, messages, partial, retry,
// settings, tmpfiles and common/, nothing of the main flow.
#ifndef VELTO_VELTOUMC_FETCH_H
#define VELTO_VELTOUMC_FETCH_H

#include <stddef.h>

struct t_block_watch;
struct t_dl_cause;
struct t_resume;
struct t_setup;

// Copy src to dst (dst_size bytes) with %CurrentDisk% and %CurrentPath%
// expanded, any case, to the values in settings. Returns 0, or -1 when the
// result did not fit (dst then holds the cut text).
int replace_variables(const t_setup *settings, const char *src, char *dst, size_t dst_size);

// Expand url (replace_variables) and split it into server, path and file
// name (kUrlPartSize bytes each). Returns 0, or -1 when it begins with
// neither "http://" nor "https://" or a part does not fit; the outputs are
// then untouched.
int parse_url(const t_setup *settings, const char *url, char *server, char *path, char *file);

// parse_url that also stores the URL's kScheme* in *scheme. Returns 0 or -1
// as parse_url.
int parse_url_scheme(const t_setup *settings, const char *url, int *scheme, char *server,
                     char *path, char *file);

// The kScheme* of a server setting: https for "https://", another scheme
// for "NAME://" with another NAME, http otherwise (bare host included).
int server_scheme(const char *server);

// Room for a temporary file's path: TMPDIR and the file's name.
enum { kTmpPathSize = 1024 };

// Fetch one package URL (http:// or https://) into tmp_path, through the
// download form when file_auth is 1, with the connection settings of
// settings; by GET with resume (may be null) continuing what tmp_path holds
// (http_get); watch (may be null) sees the body's blocks as they are written.
// Its credentials go only to the server of the server setting (scheme, host
// and port); a URL elsewhere is fetched without them. Returns the download
// result code (kDownloadMalformedUrl when the URL cannot be used), its cause
// in cause (may be null).
int download_nup(const t_setup *settings, const char *url, const char *tmp_path, int file_auth,
                 t_resume *resume, t_dl_cause *cause, const t_block_watch *watch = nullptr);

// Fetch every marked package into a temporary file (download_nup with
// settings), then move the intact ones into dir (ending in "/"). With
// package_keys each package's signature (its URL + ".minisig") is fetched
// too, the package is checked against it and the signature goes into dir
// beside it; an unsigned package stays out. A download that fails in a way
// that may pass is tried again as --retry allows, a signature that does not
// match its fresh package at least twice more, with pauses of 1 s, then
// doubling, and jitter, none begun past the deadline of the first try. With
// --resume a package fetched by GET goes into its partial download in dir
// (partial), which a broken download keeps for the next try or run.
// Each failure is reported on standard error with its reason (the refusals
// of the server's authorization in one line) and passed over. Returns the
// number of packages that failed to download, verify or move.
int download_marked_nups(const t_setup *settings, const char *dir);

// Remove from dir the partial downloads that no marked package of this run
// continues (all of them without --resume). Call only while holding the
// mirror's lock. Returns the number of files removed, or -1 when dir cannot
// be read.
int sweep_partial_downloads(const t_setup *settings, const char *dir);

// Move src to dst (replacing dst, mode 0644); across file systems by a copy.
// The file and dst's directory are flushed to disk. Returns 0, or -1 with
// errno set (src then stays unless the copy was tried; after a failed
// directory flush dst is in place).
int movefile(const char *dst, const char *src);

// Copy src over dst in one step (a reader sees the old or the new file),
// mode 0644. Returns 0, or -1 with dst unchanged.
int copyfile(const char *dst, const char *src);

// Host part of a server setting (an optional "http://" or "https://", up to the first
// "/") into server (size bytes, cut).
void get_server_from_url(const char *url, char *server, size_t size);

// Path part of a server setting (from the first "/" after the host, else
// "/") into path (size bytes, cut).
void get_path_from_url(const char *url, char *path, size_t size);

// Create the temporary file name exclusively (mode 0600, no link followed);
// when the name is taken, a unique name beginning with it instead. The name
// used goes to out (out_size bytes) and is removed should a signal end the
// run (tmp_track). Returns the open descriptor, or -1.
int create_tmp_file(const char *name, char *out, size_t out_size);

// Print the server's packages to standard output (query mode). Returns
// nothing; never fails.
void list_web_nups(char verbose);

// Print the marked packages, with the file names of their URLs expanded by
// settings, through print_message (check mode).
void list_marked_nups(const t_setup *settings);

#endif
