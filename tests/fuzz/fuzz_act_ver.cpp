// Fuzz target: veltoupd's reader of the installed-version file velto.ver.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_util.h"
#include "version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_put("velto.ver", data, size);
    t_act_ver rec;
    LoadActVersionInfo(fuzz_dir().c_str(), &rec);
    return 0;
}
