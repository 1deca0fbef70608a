// install: sets up a VELTO installation from the unpacked install package
// in the current directory.
#ifndef VELTO_INSTALL_INSTALL_H
#define VELTO_INSTALL_INSTALL_H

// The whole dialogue: reads the installation directory from standard input
// and reports every step on standard output. Returns the exit status: 1
// when it stops early (no memory, unusable directory), else 0.
int install_main(void);

#endif
