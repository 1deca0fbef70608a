// veltoumc: the credential readers, the auth file and the .netrc subset,
// which fill the user and password settings. They may use settings, the
// update index's text helpers and common/, nothing of the main flow.
#ifndef VELTO_VELTOUMC_CREDENTIALS_H
#define VELTO_VELTOUMC_CREDENTIALS_H

// Read the auth file at path into setup.user and setup.password (values cut
// at 511 characters). Returns 0, or -1 after printing a message to standard
// output when it cannot be opened, is a directory or fails to be read.
int read_auth_file(const char *path);

// Take login and password of the first .netrc line (in $HOME) that matches
// host. Returns 0 when the file was read, -1 when HOME is not set or the
// file cannot be opened or read (nothing is printed).
int parse_netrc(const char *host);

#endif
