// Fuzz target: veltoumc's package header reader and payload check.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_util.h"
#include "index.h"
#include "inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz_put("in.nup", data, size);
    t_nup rec;
    memset(&rec, 0, sizeof rec);
    if (prs_extract_nup_info(path.c_str(), &rec) == 0) check_nup(&rec, path.c_str());
    return 0;
}
