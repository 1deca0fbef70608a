#include "main.h"

int main(int argc, char **argv) {
    return veltoupd_main(argc, argv);
}
