// veltoumc: the credential readers, the auth file and the .netrc subset,
// which fill the credentials the caller gives. They may use settings (the
// record's type), the update index's text helpers and common/, nothing of
// the main flow.
#ifndef VELTO_VELTOUMC_CREDENTIALS_H
#define VELTO_VELTOUMC_CREDENTIALS_H

struct t_credentials;

// Read the auth file at path into login (values cut at 511 characters).
// Returns 0, or -1 after printing a message to standard output when it
// cannot be opened, is a directory or fails to be read.
int read_auth_file(const char *path, t_credentials *login);

// Take login and password of the first .netrc line (in $HOME) that matches
// host into login. Returns 0 when the file was read, -1 when HOME is not
// set or the file cannot be opened or read (nothing is printed).
int parse_netrc(const char *host, t_credentials *login);

#endif
