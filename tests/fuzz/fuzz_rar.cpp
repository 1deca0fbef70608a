// Fuzz target: the RAR reader walks and extracts an archive to /dev/null.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fileutil.h"
#include "rar/archive.h"
#include "rar/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    UniqueFd fd(memfd_create("velto-fuzz-rar", MFD_CLOEXEC));
    if (!fd.valid() || write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
    lseek(fd.get(), 0, SEEK_SET);
    t_rar_arch *h = nullptr;
    if (rar_open(fd.get(), &h) != RAR_ST_OK) return 0;
    char name[RAR_NAME_BUF];
    // Every other entry is passed over, so skipping is exercised as well.
    for (int i = 0; rar_next_file(h, name) == RAR_ST_OK; i++) {
        if (i % 2 == 0 && rar_extract_current(h, null_fd) != RAR_ST_OK) break;
    }
    rar_close(h);
    return 0;
}
