// veltoupd's top: the command line, the usage and return-value texts, the
// result block and the whole program's flow. Uses every unit below it; none
// of them uses it.
#ifndef VELTO_VELTOUPD_MAIN_H
#define VELTO_VELTOUPD_MAIN_H

#include "run_state.h"

// Fill parms from the arguments (this_file must be set).
void ParseCmdLine(int argc, char **argv);

// Append oddelovac to a non-empty path ending in neither separator; path
// needs room for one more character.
void chkslash(char *path);

// Print the list of return values.
void ShowRetvals(void);

// The whole program; main() only calls this.
int veltoupd_main(int argc, char **argv);

#endif
