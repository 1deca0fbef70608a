// RAR reader, archive side: the handle's life, the signature and main
// header, the walk over file headers with their checks, and the program's
// callbacks. Extraction lives in rar/extract, the library binding in
// rar/unrar_library.
#include "rar/archive.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "crc.h"
#include "fileutil.h"
#include "rar/handle.h"
#include "rar/unrar_library.h"

namespace {

ssize_t plain_read(int fd, void *buf, size_t count) {
    return read_full(fd, buf, count);
}

ssize_t plain_write(int fd, const void *buf, size_t count) {
    return write_all(fd, buf, count) == 0 ? (ssize_t)count : -1;
}

off_t plain_filepos(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// Only single-volume archives are installed: every further volume is
// refused.
int refuse_volume(int volume) {
    return -1;
}

void empty_password(char *buf, size_t size) {
    if (size > 0) buf[0] = '\0';
}

const unsigned char kSig2[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const unsigned char kSig1[4] = {'R', 'E', '~', '^'};

enum {
    MAIN2_REST = 13,   // main header bytes after the 7-byte marker
    MAIN2_FIXED = 13,  // header size counted from offset 7 without extras
    MAIN2_ENCRYPTED_HEADERS = 0x80,
    MAIN1_FIXED = 7,
    MAIN1_MAX_EXTRA = 16,
    FILE2_FIXED = 32,
    FILE1_FIXED = 21,
    FILE_MIN_SIZE = 20,
    HEAD_FILE = 0x74,
    HEAD_FIRST_OTHER = 0x75,  // comment, av, sub, protect, sign, service blocks
    HEAD_LAST_OTHER = 0x7A,   // (0x7B, the end of the archive, is not among them)
    HEAD_END = 0x7B,
    BLOCK_MIN_SIZE = 7,
    BLOCK_HAS_DATA = 0x8000,  // the long-block flag: a data size follows the header size
};

uint16_t get16(const unsigned char *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void release(t_rar_arch *h) {
    proc_release(h);
    if (h->inbuf) rar_callbacks.arch_free(h->inbuf);
    if (h->window) rar_callbacks.arch_free(h->window);
    rar_callbacks.arch_free(h);
}

// The end of the headers of a multi-volume archive: its next volume would be
// needed.
int ask_next_volume(t_rar_arch *h) {
    h->volume++;
    rar_callbacks.archive_open_volume(h->volume);
    // A volume that were accepted could not be read through this
    // descriptor either; the program's callback refuses all of them.
    return RAR_ST_VOLUME;
}

// Header CRC of a RAR 2.x file header: the RAR archiver covers bytes 2..31
// and the name, later versions the whole header up to its header size.
// Either span is accepted. The bytes after the name are read only when the
// shorter span does not match, so they are otherwise merely skipped.
int check_header_crc(t_rar_arch *h, const unsigned char *fixed, uint16_t want, int64_t *rest) {
    uint32_t crc = c_crc32(fixed + 2, FILE2_FIXED - 2, 0);
    crc = c_crc32(h->name, h->hd.name_size, crc);
    if ((crc & 0xFFFF) == want) return RAR_ST_OK;
    if (*rest <= 0) return RAR_ST_CORRUPT;
    unsigned char buf[4096];
    while (*rest > 0) {
        size_t n = *rest < (int64_t)sizeof buf ? (size_t)*rest : sizeof buf;
        ssize_t r = rar_callbacks.arch_read(h->fd, buf, n);
        if (r < 0) return RAR_ST_READ;
        if ((size_t)r < n) return RAR_ST_CORRUPT;
        crc = c_crc32(buf, (uint32_t)n, crc);
        *rest -= (int64_t)n;
    }
    return (crc & 0xFFFF) == want ? RAR_ST_OK : RAR_ST_CORRUPT;
}

// Step over the block whose first r header bytes are in b: its header size
// and, with the long-block flag, its data size. A block that would end past
// the end of the file is a cut archive. Returns a status.
int skip_block(t_rar_arch *h, const unsigned char *b, ssize_t r) {
    int64_t size = get16(b + 5);
    if (size < BLOCK_MIN_SIZE) return RAR_ST_CORRUPT;
    if (get16(b + 3) & BLOCK_HAS_DATA) {
        if (r < BLOCK_MIN_SIZE + 4) return RAR_ST_CORRUPT;
        size += get32(b + 7);
    }
    off_t here = rar_callbacks.arch_filepos(h->fd);
    if (here < 0) return RAR_ST_READ;
    off_t start = here - (off_t)r;
    off_t end = rar_callbacks.arch_lseek(h->fd, 0, SEEK_END);
    if (end < 0) return RAR_ST_READ;
    if (start + size > end) return RAR_ST_CORRUPT;
    if (rar_callbacks.arch_lseek(h->fd, start + (off_t)size, SEEK_SET) < 0) return RAR_ST_READ;
    return RAR_ST_OK;
}

// Whether the walk stands beyond the end of the file: the data of the
// entry before was cut off, which a read at the end does not tell.
bool past_end(t_rar_arch *h) {
    off_t here = rar_callbacks.arch_filepos(h->fd);
    off_t end = rar_callbacks.arch_lseek(h->fd, 0, SEEK_END);
    return here < 0 || end < 0 || here > end;
}

int read_header2(t_rar_arch *h, int64_t *rest) {
    unsigned char b[FILE2_FIXED];
    ssize_t r;
    for (;;) {
        r = rar_callbacks.arch_read(h->fd, b, sizeof b);
        if (r < 0) return RAR_ST_READ;
        // The archive ends at the end of the file or at its end block;
        // anything cut short before either is damage, never an end that
        // would install only the entries before it.
        if (r == 0 && past_end(h)) return RAR_ST_CORRUPT;
        if (r == 0 || (r >= BLOCK_MIN_SIZE && b[2] == HEAD_END)) {
            if (h->flags & RAR_MAIN_VOLUME) return ask_next_volume(h);
            return RAR_ST_END;
        }
        if (r < BLOCK_MIN_SIZE) return RAR_ST_CORRUPT;
        if (b[2] == HEAD_FILE) {
            if (r < (ssize_t)sizeof b) return RAR_ST_CORRUPT;
            break;
        }
        // Comments, owner records, recovery data and the like may stand
        // between file headers (an owner record follows its file). They and
        // blocks of types unknown here that carry their data size are
        // stepped over; a block of an unknown type without one cannot be
        // measured.
        bool known = b[2] >= HEAD_FIRST_OTHER && b[2] <= HEAD_LAST_OTHER;
        if (!known && !(get16(b + 3) & BLOCK_HAS_DATA)) return RAR_ST_CORRUPT;
        int st = skip_block(h, b, r);
        if (st != RAR_ST_OK) return st;
    }
    t_rar_file_header &hd = h->hd;
    hd.flags = get16(b + 3);
    hd.head_size = get16(b + 5);
    hd.pack_size = get32(b + 7);
    hd.unp_size = get32(b + 11);
    hd.file_crc = get32(b + 16);
    hd.unp_ver = b[24];
    hd.method = b[25];
    hd.name_size = get16(b + 26);
    if (hd.name_size > RAR_NAME_MAX) return RAR_ST_CORRUPT;
    r = rar_callbacks.arch_read(h->fd, h->name, hd.name_size);
    if (r < 0) return RAR_ST_READ;
    if (r < hd.name_size) return RAR_ST_CORRUPT;
    h->name[hd.name_size] = '\0';
    *rest = (int64_t)hd.head_size - FILE2_FIXED - hd.name_size;
    return check_header_crc(h, b, get16(b), rest);
}

int read_header1(t_rar_arch *h, int64_t *rest) {
    unsigned char b[FILE1_FIXED];
    ssize_t r = rar_callbacks.arch_read(h->fd, b, sizeof b);
    if (r < 0) return RAR_ST_READ;
    if (r < (ssize_t)sizeof b) {
        if (h->flags & RAR_MAIN_VOLUME) return ask_next_volume(h);
        // The format has no end marker: nothing at all is the end, a
        // partial header is a cut archive.
        return r == 0 ? RAR_ST_END : RAR_ST_CORRUPT;
    }
    t_rar_file_header &hd = h->hd;
    hd.pack_size = get32(b);
    hd.unp_size = get32(b + 4);
    hd.file_crc = get16(b + 8);
    hd.head_size = get16(b + 10);
    hd.flags = b[17];
    hd.unp_ver = b[18] == 2 ? 13 : 10;
    hd.name_size = b[19];
    hd.method = (uint8_t)('0' + b[20]);
    r = rar_callbacks.arch_read(h->fd, h->name, hd.name_size);
    if (r < 0) return RAR_ST_READ;
    if (r < hd.name_size) return RAR_ST_CORRUPT;
    h->name[hd.name_size] = '\0';
    *rest = (int64_t)hd.head_size - FILE1_FIXED - hd.name_size;
    return RAR_ST_OK;
}

}  // namespace

t_rar_callbacks rar_callbacks = {
    plain_read, plain_write, lseek, plain_filepos, malloc, free, refuse_volume, empty_password,
};

int rar_open(int fd, t_rar_arch **handle) {
    t_rar_arch *h = (t_rar_arch *)rar_callbacks.arch_alloc(sizeof(t_rar_arch));
    if (!h) return RAR_ST_MEMORY;
    memset(h, 0, sizeof *h);
    h->fd = fd;
    h->out = -1;
    // An archive may lie inside a larger file (a package's payload).
    off_t base = rar_callbacks.arch_filepos(fd);
    h->base = base > 0 ? base : 0;

    unsigned char b[MAIN2_REST];
    ssize_t r = rar_callbacks.arch_read(fd, b, 7);
    int ok = 0;
    if (r == 7 && memcmp(b, kSig2, 7) == 0) {
        r = rar_callbacks.arch_read(fd, b, MAIN2_REST);
        if (r == MAIN2_REST) {
            h->flags = b[3] & (RAR_MAIN_VOLUME | RAR_MAIN_SOLID);
            h->skip = (int64_t)get16(b + 5) - MAIN2_FIXED;
            // With encrypted headers the walk would read ciphertext and could
            // take it for the end of an empty archive.
            ok = !(get16(b + 3) & MAIN2_ENCRYPTED_HEADERS);
        }
    } else if (r == 7 && memcmp(b, kSig1, 4) == 0) {
        h->old_format = 1;
        h->flags = b[6] & (RAR_MAIN_VOLUME | RAR_MAIN_SOLID);
        h->skip = (int64_t)get16(b + 4) - MAIN1_FIXED;
        ok = h->skip <= MAIN1_MAX_EXTRA;
    }
    // A header size below the fixed part would send the walk backwards
    // into the main header.
    if (!ok || h->skip < 0) {
        rar_callbacks.arch_free(h);
        return RAR_ST_NOT_RAR;
    }
    h->inbuf = (unsigned char *)rar_callbacks.arch_alloc(RAR_INBUF_SIZE + RAR_SPARE);
    h->window = (unsigned char *)rar_callbacks.arch_alloc(RAR_WINDOW_SIZE + RAR_SPARE);
    if (!h->inbuf || !h->window) {
        release(h);
        return RAR_ST_MEMORY;
    }
    h->entry_no = -1;
    h->next_pos = rar_callbacks.arch_filepos(fd) + (off_t)h->skip;
    h->next_vol = 0;
    h->next_entry = 0;
    *handle = h;
    return RAR_ST_OK;
}

int rar_read_header(t_rar_arch *h) {
    int st = RAR_ST_OK;
    int64_t rest = 0;
    if (rar_callbacks.arch_lseek(h->fd, (off_t)h->skip, SEEK_CUR) < 0)
        st = RAR_ST_READ;
    else
        st = h->old_format ? read_header1(h, &rest) : read_header2(h, &rest);
    if (st == RAR_ST_OK) {
        if (h->hd.pack_size >= 0x80000000u)
            st = RAR_ST_CORRUPT;
        else if (h->hd.head_size < FILE_MIN_SIZE)
            st = RAR_ST_HEADER_SIZE;
        else if (rest != 0 && rar_callbacks.arch_lseek(h->fd, (off_t)rest, SEEK_CUR) < 0)
            st = RAR_ST_READ;
    }
    if (st == RAR_ST_OK) {
        h->flags &= 0xFF;
        if (h->hd.flags & RAR_FH_ENCRYPTED) h->flags |= RAR_MARK_ENCRYPTED;
        if (h->hd.flags & RAR_FH_SPLIT_AFTER) h->flags |= RAR_MARK_SPLIT_AFTER;
        if (h->hd.flags & RAR_FH_SPLIT_BEFORE) h->flags |= RAR_MARK_SPLIT_BEFORE;
        h->packed_left = h->hd.pack_size;
        h->skip = h->hd.pack_size;
        h->entry_no++;
    }
    h->status = st;
    return st;
}

int rar_next_file(t_rar_arch *h, char *name) {
    int st = rar_read_header(h);
    if (st == RAR_ST_OK && name) {
        // A name stored with its Unicode form ends at the NUL before that
        // form; the directory mark goes there, where the caller sees it.
        size_t n = strnlen(h->name, h->hd.name_size);
        memcpy(name, h->name, n + 1);
        if ((h->hd.flags & RAR_FH_DIR_MASK) == RAR_FH_DIR_MASK) {
            name[n] = '\\';
            name[n + 1] = '\0';
        }
    }
    return st;
}

int rar_close(t_rar_arch *h) {
    if (h) release(h);
    return 0;
}

int rar_name_leaves_dest(const char *name) {
    if (name[0] == '/') return 1;
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
        p += len;
        if (*p == '/') p++;
    }
    return 0;
}
