// Test driver: runs one download operation of veltoumc as a process, so the
// tests meet it as the program does: real sockets, real files, progress on
// standard output. Exit status: the result code.
//   veltoumc_dl [-q] get HOST PATH USER PASSWORD FILE
//   veltoumc_dl [-q] form DIR NAME HOST USER PASSWORD FILE
#include <stdio.h>
#include <string.h>

#include "http.h"
#include "settings.h"

int main(int argc, char **argv) {
    int i = 1;
    if (i < argc && strcmp(argv[i], "-q") == 0) {
        be_quiet = 1;
        i++;
    }
    int left = argc - i;
    if (left == 6 && strcmp(argv[i], "get") == 0)
        return download_http_file(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5]);
    if (left == 7 && strcmp(argv[i], "form") == 0)
        return download_update(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5],
                               argv[i + 6]);
    fprintf(stderr,
            "usage: veltoumc_dl [-q] get HOST PATH USER PASSWORD FILE\n"
            "       veltoumc_dl [-q] form DIR NAME HOST USER PASSWORD FILE\n");
    return 100;
}
