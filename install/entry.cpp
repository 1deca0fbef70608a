#include "install.h"

int main(int argc, char **argv) {
    return install_main(argc > 0 ? argv[0] : nullptr);
}
