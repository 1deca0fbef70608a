// veltoupd: entry, command line, mirror scan and update run.
#ifndef VELTO_VELTOUPD_VELTOUPD_H
#define VELTO_VELTOUPD_VELTOUPD_H

#include "run_state.h"
#include "update.h"

// Fill parms from the arguments (this_file must be set).
void ParseCmdLine(int argc, char **argv);

// Append oddelovac to a non-empty path ending in neither separator; path
// needs room for one more character.
void chkslash(char *path);

// Print the list of return values.
void ShowRetvals(void);

// Read the header of every package (a regular file whose name ends in
// ".nup", any case) in dir, which ends in a separator, and keep the last
// incremental update in inc_ver, the last base module in mod_ver and the last
// environment package for act_ver's platform and language in app_ver. With
// verbose set the package table is printed, otherwise a progress line whose
// last name is left for the caller to erase. An unreadable dir is passed
// over without a message.
void ScanUpdates(const char *dir, int verbose);

// Handle the directory entry name of dir as a package: print its name and,
// as ScanUpdates describes, its table line or its fault, and keep it when it
// is usable.
void ScanNupInfo(const char *dir, const char *name, int verbose);

// Show the installed state, the mirror's packages and what can be updated.
// Returns 1 (nothing newer) or 4 (something to update).
int ShowInfo(void);

// Perform the planned update steps. Sets *touched to 1 when a step was
// attempted (never clears it). Returns 1, 2 or an error value.
int UpdateIt(int *touched);

// The whole program; main() only calls this.
int veltoupd_main(int argc, char **argv);

#endif
