// Stand-in until the main flow lands; replaced,
// not kept.
#include <stdio.h>

#include "main.h"

int veltoumc_main(int, char **) {
    printf("VELTO Update Mirror Creator, Version 1.0\n");
    return 0;
}
