// veltoumc: the main flow (modes, package names, index fetch, mirror run),
// the top of the program. It may use every other unit; none includes it.
#ifndef VELTO_VELTOUMC_MAIN_H
#define VELTO_VELTOUMC_MAIN_H

// The whole program; main() only calls this. Returns the exit status: 0, or
// 1 after a failure it has reported.
int veltoumc_main(int argc, char **argv);

#endif
