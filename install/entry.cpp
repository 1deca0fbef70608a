// Stand-in until the installer lands.
#include <stdio.h>

int main(void) {
    printf("VELTO installer\n");
    return 0;
}
