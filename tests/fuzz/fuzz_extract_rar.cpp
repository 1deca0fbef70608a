// Fuzz target: veltoupd's extraction of a whole archive into a directory,
// as the environment upgrade does it; the directory is emptied afterwards.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "environment.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz_put("in.rar", data, size);
    std::string dest = fuzz_dir() + "dest/";
    mkdir(dest.c_str(), 0700);
    ExtractRar(path.c_str(), dest.c_str());
    // No directory is made for any entry: only plain files can be there.
    if (DIR *d = opendir(dest.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dest + name).c_str());
        }
        closedir(d);
    }
    return 0;
}
