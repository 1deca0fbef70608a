#include "install.h"

int main(void) {
    return install_main();
}
