// mkrar: write a RAR 2.x (or, with -1, RAR 1.x) archive of stored entries.
//
//   mkrar [-1] [-solid] [-volume] ARCHIVE ENTRY...
//
// ENTRY is NAME=FILE (a file entry holding FILE's bytes under the name NAME,
// kept byte for byte: slashes, backslashes and all), or -dir NAME (a
// directory entry). Exit status 0, or 1 with a message on standard error.
#include <stdio.h>
#include <string.h>

#include <string>

#include "fileutil.h"
#include "rar_writer.h"

namespace {

int usage() {
    fprintf(stderr, "usage: mkrar [-1] [-solid] [-volume] ARCHIVE NAME=FILE|-dir NAME ...\n");
    return 1;
}

bool slurp(const char *path, std::string *data) {
    UniqueFile f(fopen(path, "rb"));
    if (!f.valid()) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        data->append(buf, n);
    return !ferror(f.get());
}

}  // namespace

int main(int argc, char **argv) {
    t_rar_spec spec;
    const char *archive = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!archive && strcmp(a, "-1") == 0) {
            spec.format = 1;
        } else if (!archive && strcmp(a, "-solid") == 0) {
            spec.main_flags |= 0x08;
        } else if (!archive && strcmp(a, "-volume") == 0) {
            spec.main_flags |= 0x01;
        } else if (!archive) {
            archive = a;
        } else if (strcmp(a, "-dir") == 0 && i + 1 < argc) {
            spec.entries.push_back(rar_dir(argv[++i]));
        } else {
            const char *eq = strchr(a, '=');
            if (!eq) return usage();
            t_rar_entry e = rar_file(std::string(a, (size_t)(eq - a)), "");
            if (!slurp(eq + 1, &e.data)) {
                fprintf(stderr, "mkrar: cannot read %s\n", eq + 1);
                return 1;
            }
            spec.entries.push_back(e);
        }
    }
    if (!archive) return usage();
    std::string bytes = rar_build(spec);
    UniqueFile out(fopen(archive, "wb"));
    if (!out.valid() || fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size() ||
        out.reset() != 0) {
        fprintf(stderr, "mkrar: cannot write %s\n", archive);
        return 1;
    }
    return 0;
}
