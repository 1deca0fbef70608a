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

int ExtractFile(const char *path, const char *target, t_upd_info *info) {
    UniqueFd fd(open(path, O_RDONLY));
    if (!fd.valid()) return 100;
    std::string buf;
    char b[65536];
    ssize_t n;
    while ((n = read(fd.get(), b, sizeof b)) > 0)
        buf.append(b, n);
    if (buf.empty()) return 100;
    size_t h = buf.find("[update_info]");
    if (h == std::string::npos) return 101;
    size_t d = buf.find(std::string("[update_data]\r\n\x1a\0", 17), h);
    if (d == std::string::npos) return 101;
    std::string text = buf.substr(h, d + 17 - h);
    memset(info, 0, sizeof *info);
    const char *t = text.c_str();
    ReadKeyWord(t, "version", info->version, sizeof info->version);
    ReadKeyNumber(t, "app_build", &info->app_build);
    ReadKeyNumber(t, "app_min", &info->app_min);
    ReadKeyNumber(t, "app_opt", &info->app_opt);
    ReadKeyNumber(t, "build", &info->build);
    ReadKeyNumber(t, "crc", &info->crc);
    uint32_t fs = 0;
    ReadKeyNumber(t, "filesize", &fs);
    info->filesize = (int32_t)fs;
    ReadKeyWord(t, "language", info->language, sizeof info->language);
    ReadKeyWord(t, "platform", info->platform, sizeof info->platform);
    ReadKeyNumber(t, "req_mod", &info->req_mod);
    ReadKeyWord(t, "type", info->type, sizeof info->type);
    ReadKeyWord(t, "setup", info->setup_program, sizeof info->setup_program);
    strcpymax(info->path, path, sizeof info->path);
    if (!target) return 0;
    const char *p = buf.data() + d + 17;
    if (c_crc32(reinterpret_cast<const unsigned char *>(p), info->filesize, 0) != info->crc)
        return 101;
    UniqueFd out(open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.valid()) return 102;
    if (write_all(out.get(), p, info->filesize) != 0) {
        unlink(target);
        return 102;
    }
    return 0;
}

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
struct rar_handle {
    int fd;
    uint32_t pack, unp, crc;
};
static uint32_t le(const unsigned char *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}
int rar_open(int fd, rar_handle **h) {
    unsigned char b[20];
    if (read(fd, b, 20) != 20 || memcmp(b, "Rar!\x1a\x07\x00", 7)) return 20;
    lseek(fd, le(b + 12, 2) - 13, SEEK_CUR);
    *h = new rar_handle{fd, 0, 0, 0};
    return 0;
}
int rar_next_file(rar_handle *h, char *name) {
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
int rar_extract_current(rar_handle *h, int out) {
    std::string d(h->pack, 0);
    if (read(h->fd, &d[0], h->pack) != (ssize_t)h->pack) return 22;
    h->pack = 0;
    if (write(out, d.data(), d.size()) != (ssize_t)d.size()) return 4;
    return c_crc32(d.data(), d.size(), 0) == h->crc ? 0 : 3;
}
int rar_close(rar_handle *h) {
    delete h;
    return 0;
}
