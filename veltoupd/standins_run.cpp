// Stand-ins until the package reader, the scan and the RAR reader land.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "crc.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "standins.h"
#include "veltoupd.h"

void ScanUpdates(const char *dir, int verbose) {
    UniqueDir d(opendir(dir));
    if (!d.valid()) return;
    while (struct dirent *e = readdir(d.get())) {
        size_t n = strlen(e->d_name);
        if (n < 4 || stricmp(e->d_name + n - 4, ".nup") != 0) continue;
        printf("\r                       \r%-12s", e->d_name);
        t_upd_info rec;
        std::string p = std::string(dir) + e->d_name;
        int r = ExtractFile(p.c_str(), nullptr, &rec);
        if (r) {
            printf(" error %i\r\n", r);
            continue;
        }
        if (!strcmp(rec.type, "incremental_update"))
            inc_ver = rec;
        else if (!strcmp(rec.type, "base_module"))
            mod_ver = rec;
        else if (!strncmp(rec.type, "VELTO_FOR_", 10)) {
            if (!strcmp(rec.platform, act_ver.platform) && !strcmp(rec.language, act_ver.language))
                app_ver = rec;
        } else
            printf(" unknown\r\n");
    }
}

unsigned UpdateLevelNeeded(unsigned level, const t_act_ver *act, const t_upd_info *inc,
                           const t_upd_info *mod, const t_upd_info *app, const char **version_out,
                           unsigned *app_build_out) {
    unsigned cur = act->build, L = 0;
    const char *v = "";
    if (act->build < inc->build) {
        L |= 1;
        cur = inc->build;
        v = inc->version;
        if (inc->req_mod != act->mod_build) {
            L |= 2;
            if (mod->app_min > act->app_build) L |= 4;
        }
    }
    if (mod->build > cur) {
        L = 2;
        v = mod->version;
        if (mod->app_min > act->app_build) L |= 4;
    }
    if (!(L & 4) && app->app_build > act->app_build && mod->app_opt >= app->app_build && level == 2)
        L |= 4;
    if (version_out) *version_out = v;
    if ((L & 4) && app_build_out) *app_build_out = app->app_build;
    return L;
}

// Stored RAR 2.x entries only.
struct t_rar_arch {
    int fd;
    uint32_t pack, unp, crc;
};
static uint32_t le(const unsigned char *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
int rar_open(int fd, t_rar_arch **h) {
    unsigned char b[20];
    if (read(fd, b, 20) != 20 || memcmp(b, "Rar!\x1a\x07\x00", 7)) return 20;
    lseek(fd, le(b + 12, 2) - 13, SEEK_CUR);
    *h = new t_rar_arch{fd, 0, 0, 0};
    return 0;
}
int rar_next_file(t_rar_arch *h, char *name) {
    lseek(h->fd, h->pack, SEEK_CUR);
    h->pack = 0;
    unsigned char b[32];
    if (read(h->fd, b, 32) != 32 || b[2] != 0x74) return 1;
    uint32_t nl = le(b + 26, 2);
    if (read(h->fd, name, nl) != (ssize_t)nl) return 22;
    name[nl] = 0;
    if ((le(b + 3, 2) & 0xE0) == 0xE0) strcat(name, "\\");
    h->pack = le(b + 7, 4);
    h->unp = le(b + 11, 4);
    h->crc = le(b + 16, 4);
    return 0;
}
int rar_extract_current(t_rar_arch *h, int out) {
    std::string d(h->pack, 0);
    if (read(h->fd, &d[0], h->pack) != (ssize_t)h->pack) return 22;
    h->pack = 0;
    if (write(out, d.data(), d.size()) != (ssize_t)d.size()) return 4;
    return c_crc32(d.data(), d.size(), 0) == h->crc ? 0 : 3;
}
int rar_close(t_rar_arch *h) {
    delete h;
    return 0;
}
