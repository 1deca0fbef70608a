// Fuzz target: veltoupd's package reader, header only and with the payload
// extracted to a temporary target, and the header parser on its own.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz_put("in.nup", data, size);
    std::string target = fuzz_dir() + "out.bin";
    t_upd_info info;
    memset(&info, 0, sizeof info);
    ExtractFile(path.c_str(), nullptr, &info);
    ExtractFile(path.c_str(), target.c_str(), &info);
    unlink(target.c_str());
    std::string text(reinterpret_cast<const char *>(data), size);
    ParseUpdInfo(text.c_str(), &info);
    return 0;
}
