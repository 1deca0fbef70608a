// install: sets up a VELTO installation from the unpacked install package
// in the directory the program was started from.
#ifndef VELTO_INSTALL_INSTALL_H
#define VELTO_INSTALL_INSTALL_H

// The whole dialogue. program is the path the installer was started by
// (argv[0]); its directory is the package, "./" for a bare name or none.
// Reads the installation directory from standard input and reports every
// step on standard output. Returns the exit status: 1 when it stops early
// (no memory, incomplete package, unreadable answer, unusable directory),
// 2 when it ran to its end but a step failed, else 0.
int install_main(const char *program);

#endif
