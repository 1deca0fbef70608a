/*
 * Passes the command line to veltoumc_main, whose result becomes the exit status.
 */
#include "main.h"

int main(int argc, char **argv) {
    return veltoumc_main(argc, argv);
}
