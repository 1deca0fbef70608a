// veltoumc: the credential readers and the main flow (modes, package names,
// index fetch, mirror run).
#ifndef VELTO_VELTOUMC_MAIN_H
#define VELTO_VELTOUMC_MAIN_H

extern char update_directory[1024];  // the mirror directory, ends in "/"

// Read the auth file at path into setup.user and setup.password (values cut
// at 511 characters). Returns 0, or -1 after printing a message to standard
// output when it cannot be opened.
int read_auth_file(const char *path);

// Take login and password of the first .netrc line (in $HOME) that matches
// host. Returns 0 when the file was read, -1 when HOME is not set or the
// file cannot be opened (nothing is printed).
int parse_netrc(const char *host);

// The whole program; main() only calls this. Returns the exit status: 0, or
// 1 after a failure it has reported.
int veltoumc_main(int argc, char **argv);

#endif
