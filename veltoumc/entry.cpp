// Stand-in until the mirror creator lands.
#include <stdio.h>

int main(void) {
    printf("VELTO Update Mirror Creator, Version 1.0\n");
    return 0;
}
