// Fuzz target: veltoumc's auth file and .netrc readers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "credentials.h"
#include "fuzz_util.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = [] {
        setenv("HOME", fuzz_dir().c_str(), 1);
        return true;
    }();
    (void)init;
    t_credentials login = {};
    std::string path = fuzz_put("auth", data, size);
    read_auth_file(path.c_str(), &login);
    fuzz_put(".netrc", data, size);
    parse_netrc("update.velto.example", &login);
    parse_netrc("127.0.0.1", &login);
    return 0;
}
