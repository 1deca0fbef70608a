// install: sets up a VELTO installation from the unpacked install package
// in the directory the program was started from.
#ifndef VELTO_INSTALL_INSTALL_H
#define VELTO_INSTALL_INSTALL_H

// The whole dialogue, for the installer's command line (argc, argv): it
// takes no arguments, and prints its usage for any. argv[0] is the path the
// installer was started by; its directory is the package, "./" for a bare
// name or none. Reads the installation directory from standard input and
// reports every step on standard output, then what to fill in next.
// Returns the exit status: 1 when it stops early (an argument, no memory,
// incomplete package, unreadable answer, unusable directory), 2 when it ran
// to its end but a step failed, else 0.
int install_main(int argc, char **argv);

#endif
