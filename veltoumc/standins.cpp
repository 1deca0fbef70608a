// Stand-ins until the credential readers and the main flow land; replaced,
// not kept.
#include <stdio.h>

#include "main.h"

int read_auth_file(const char *) {
    return -1;
}
int parse_netrc(const char *) {
    return -1;
}

int veltoumc_main(int, char **) {
    printf("VELTO Update Mirror Creator, Version 1.0\n");
    return 0;
}
