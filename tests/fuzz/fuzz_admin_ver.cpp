// Fuzz target: veltoumc's reader of the server's admin.ver, and its line
// parsers on each line as the reader cuts them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_util.h"
#include "index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz_put("admin.ver", data, size);
    parse_new_admin_ver(path.c_str());
    t_nup rec;
    memset(&rec, 0, sizeof rec);
    char name[kLineSize];
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && end - start < kLineSize - 1 && data[end] != '\n')
            end++;
        if (end < size && data[end] == '\n' && end - start < kLineSize - 1) end++;
        std::string line(reinterpret_cast<const char *>(data + start), end - start);
        prs_check_section(line.c_str(), name);
        prs_check_nup(line.c_str(), &rec);
        start = end;
    }
    return 0;
}
