// The update index admin.ver: the package tables, the key-line parser, the
// reader of the server's index and the section writer of the mirror's.
#include "index.h"

#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"
#include "numparse.h"
#include "texts.h"

t_nup web_base, web_inc;
t_nup_table web_nup;
int web_nups;
t_nup loc_base, loc_inc;
t_nup_table loc_nup;
int loc_nups;

namespace {
// The room a table is first given: a mirror of the usual size is held in it.
const int kFirstRoom = 32;
}  // namespace

t_nup *nup_table_slot(t_nup_table *table, int i) {
    if (i < 0 || i >= kMaxNups) return nullptr;
    if (i >= table->cap) {
        int cap = table->cap ? table->cap : kFirstRoom;
        while (cap <= i)
            cap *= 2;
        if (cap > kMaxNups) cap = kMaxNups;
        void *grown = realloc(table->rec, static_cast<size_t>(cap) * sizeof(t_nup));
        if (!grown) return nullptr;
        table->rec = static_cast<t_nup *>(grown);
        memset(table->rec + table->cap, 0, static_cast<size_t>(cap - table->cap) * sizeof(t_nup));
        table->cap = cap;
    }
    return &table->rec[i];
}

namespace {

enum t_value_kind { kValueRest, kValueWord, kValueInt, kValueUint };

struct t_key {
    const char *key;  // with its "="
    t_value_kind kind;
    size_t offset;  // of the field in t_nup
    size_t size;    // of a text field
};

#define NUP_TEXT(key, field, kind) \
    { key, kind, offsetof(t_nup, field), sizeof(t_nup::field) }
#define NUP_NUMBER(key, field, kind) \
    { key, kind, offsetof(t_nup, field), 0 }

// In the order a line is tested against them; the first that takes the line
// wins, so a malformed value falls through to the later keys.
const t_key kKeys[] = {
    NUP_TEXT("version=", version, kValueRest),
    NUP_TEXT("display_name=", display_name, kValueRest),
    NUP_TEXT("description=", description, kValueRest),
    NUP_NUMBER("build=", build, kValueInt),
    NUP_TEXT("date=", date, kValueWord),
    NUP_NUMBER("app_min=", app_min, kValueInt),
    NUP_NUMBER("app_opt=", app_opt, kValueInt),
    NUP_TEXT("file=", file, kValueWord),
    NUP_NUMBER("filesize=", filesize, kValueInt),
    NUP_NUMBER("file_auth=", file_auth, kValueInt),
    NUP_NUMBER("app_build=", app_build, kValueInt),
    NUP_TEXT("language=", language, kValueWord),
    NUP_TEXT("platform=", platform, kValueWord),
    NUP_NUMBER("req_mod=", req_mod, kValueInt),
    NUP_NUMBER("crc=", crc, kValueUint),
    NUP_TEXT("type=", type, kValueWord),
};

#undef NUP_TEXT
#undef NUP_NUMBER

// Store the value at v by kind into field. Returns 0, or -1 when the value
// is missing or malformed.
int store_value(const t_key &k, const char *v, char *field) {
    switch (k.kind) {
        case kValueRest:
            copy_cut(field, k.size, v, strlen(v));
            return 0;
        case kValueWord: {
            while (*v && isspace(static_cast<unsigned char>(*v)))
                v++;
            size_t len = 0;
            while (v[len] && !isspace(static_cast<unsigned char>(v[len])))
                len++;
            if (len == 0) return -1;
            copy_cut(field, k.size, v, len);
            return 0;
        }
        case kValueInt: {
            int32_t x;
            if (!parse_int32(v, &x, nullptr)) return -1;
            memcpy(field, &x, sizeof x);
            return 0;
        }
        case kValueUint: {
            uint32_t x;
            if (!parse_number32(v, &x, nullptr)) return -1;
            memcpy(field, &x, sizeof x);
            return 0;
        }
    }
    return -1;
}

}  // namespace

void copy_cut(char *field, size_t size, const char *src, size_t len) {
    if (len > size - 1) len = size - 1;
    memcpy(field, src, len);
    field[len] = '\0';
}

int prs_check_section(const char *line, char *name) {
    int kind = kSectionNone;
    const char *text = nullptr;
    size_t len = 0;
    if (strncmp(line, "[base]", 6) == 0) {
        kind = kSectionBase;
        text = kTypeBase;
        len = strlen(text);
    } else if (strncmp(line, "[inc]", 5) == 0) {
        kind = kSectionInc;
        text = kTypeInc;
        len = strlen(text);
    } else if (line[0] == '[') {
        const char *close = strchr(line, ']');
        if (!close) return kSectionNone;
        kind = kSectionNup;
        text = line + 1;
        len = static_cast<size_t>(close - text);
    } else {
        return kSectionNone;
    }
    if (name) copy_cut(name, kLineSize, text, len);
    return kind;
}

int prs_check_nup(const char *line, t_nup *record) {
    for (const t_key &k : kKeys) {
        size_t klen = strlen(k.key);
        if (strncmp(line, k.key, klen) != 0) continue;
        char *field = reinterpret_cast<char *>(record) + k.offset;
        if (store_value(k, line + klen, field) == 0) return 0;
    }
    return -1;
}

int parse_new_admin_ver(const char *path) {
    web_nups = 0;
    memset(&web_base, 0, sizeof web_base);
    memset(&web_inc, 0, sizeof web_inc);
    UniqueFile f(fopen_for_reading(path));
    if (!f.valid()) return -1;

    t_nup *current = nullptr;  // null before the first section, or when dropped
    bool warned_full = false;
    char line[kLineSize];
    char name[kLineSize];
    while (fgets(line, sizeof line, f.get())) {
        strip_crlf(line);
        switch (prs_check_section(line, name)) {
            case kSectionBase:
                // A second [base] section goes on filling the same record.
                current = &web_base;
                strcpymax(web_base.type, kTypeBase, sizeof web_base.type);
                break;
            case kSectionInc:
                current = &web_inc;
                strcpymax(web_inc.type, kTypeInc, sizeof web_inc.type);
                break;
            case kSectionNup:
                // The table holds kMaxNups packages: further sections are left
                // out, with one warning naming the first of them.
                current = nup_table_slot(&web_nup, web_nups);
                if (!current) {
                    if (!warned_full)
                        print_error(kLevelWarning, TXT_TOO_MANY_PACKAGES, web_nups, name);
                    warned_full = true;
                    break;
                }
                web_nups++;
                memset(current, 0, sizeof *current);
                strcpymax(current->type, name, sizeof current->type);
                break;
            default:
                if (!current || line[0] == '\0') break;
                if (prs_check_nup(line, current) != 0)
                    print_error(kLevelWarning, TXT_COULD_NOT_PARSE, line);
                break;
        }
    }
    // An index cut short by a failing read is not the server's offer.
    if (ferror(f.get())) {
        int saved = errno;
        web_nups = 0;
        memset(&web_base, 0, sizeof web_base);
        memset(&web_inc, 0, sizeof web_inc);
        errno = saved;
        return -1;
    }
    return 0;
}

int write_nup_info_to_adminver(FILE *stream, const t_nup *r, int kind) {
    int n = -1;
    switch (kind) {
        case kWriteBase:
            n = fprintf(stream, TXT_SECTION_BASE, r->version, r->build, r->date, r->app_min,
                        r->app_opt, r->file, r->disk_size);
            break;
        case kWriteInc:
            n = fprintf(stream, TXT_SECTION_INC, r->version, r->build, r->date, r->req_mod, r->file,
                        r->disk_size);
            break;
        case kWriteNup:
            n = fprintf(stream, TXT_SECTION_NUP, r->type, r->display_name, r->app_build, r->date,
                        r->language, r->platform, r->file, r->disk_size, r->description);
            break;
    }
    return n < 0 ? -1 : 0;
}
