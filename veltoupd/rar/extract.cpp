// RAR reader, extraction side: reading packed data, reading stored entries
// into the window, the check value over every delivered block, the
// output, and the replay of passed-over entries in solid archives.
// Compressed and encrypted entries go to the unRAR library
// (rar/unrar_library).
#include "rar/extract.h"

#include <string.h>
#include <unistd.h>

#include "crc.h"
#include "rar/handle.h"
#include "rar/unrar_library.h"

namespace {

uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t m = a < b ? a : b;
    return m < c ? m : c;
}

void flush_window(t_rar_arch *h) {
    if (h->win_fill > h->win_start)
        rar_deliver(h, h->window + h->win_start, h->win_fill - h->win_start);
    if (h->win_fill == RAR_WINDOW_SIZE) h->win_fill = 0;
    h->win_start = h->win_fill;
}

// Read up to max packed bytes of the current entry into dst. Returns
// RAR_ST_OK with *got the count (0 when the entry's packed data is used up),
// RAR_ST_READ, RAR_ST_CORRUPT (short read: nothing counts as read) or
// RAR_ST_VOLUME.
int read_packed(t_rar_arch *h, unsigned char *dst, uint32_t max, uint32_t *got) {
    *got = 0;
    if (h->packed_left == 0) {
        if (!(h->flags & RAR_MARK_SPLIT_AFTER)) return RAR_ST_OK;
        rar_callbacks.archive_open_volume(h->volume + 1);
        return RAR_ST_VOLUME;  // a further volume cannot be read through this descriptor
    }
    uint32_t n = h->packed_left < max ? h->packed_left : max;
    ssize_t r = rar_callbacks.arch_read(h->fd, dst, n);
    if (r < 0) return RAR_ST_READ;
    h->skip -= r;
    if ((uint32_t)r < n) {
        h->packed_left = 0;
        return RAR_ST_CORRUPT;
    }
    h->packed_left -= n;
    *got = n;
    return RAR_ST_OK;
}

// The packed bytes of a stored entry that can be read straight into the
// window at its fill: those of the input blocks copy_stored would read next,
// as far as they fit there whole. 0 when the next block would run past the
// window's end; that one goes through the input buffer.
uint32_t direct_span(const t_rar_arch *h, uint32_t left) {
    uint32_t room = RAR_WINDOW_SIZE - h->win_fill;
    uint64_t blocks = ((uint64_t)left + RAR_INBUF_SIZE - 1) / RAR_INBUF_SIZE * RAR_INBUF_SIZE;
    uint32_t want = blocks < h->packed_left ? (uint32_t)blocks : h->packed_left;
    return want <= room ? want : room - room % RAR_INBUF_SIZE;
}

// A stored entry is its own data: copy the unpacked size through the window.
// Packed data that ends early leaves the entry short, which the length check
// reports. The data is read in blocks of the input buffer's size, straight
// into the window where whole blocks fit; a block across the window's end,
// in a solid archive, is read into the input buffer and copied. Either way
// the same bytes are read, written and checked as block by block.
void copy_stored(t_rar_arch *h) {
    if (!(h->flags & RAR_MAIN_SOLID)) h->win_fill = 0;
    h->win_start = h->win_fill;
    uint32_t left = h->hd.unp_size;
    while (left > 0 && h->status == RAR_ST_OK) {
        uint32_t span = h->in_pos == h->in_len ? direct_span(h, left) : 0;
        if (span > 0) {
            uint32_t got;
            int st = read_packed(h, h->window + h->win_fill, span, &got);
            if (st != RAR_ST_OK) {
                h->status = st;
                break;
            }
            // Past left lies the rest of the last block, which is not used.
            uint32_t n = got < left ? got : left;
            h->win_fill += n;
            left -= n;
            if (h->win_fill == RAR_WINDOW_SIZE) flush_window(h);
            continue;
        }
        if (h->in_pos == h->in_len) {
            int st = rar_fill_input(h);
            if (st != RAR_ST_OK) {
                h->status = st;
                break;
            }
            if (h->in_len == 0) break;
        }
        uint32_t n = min3(h->in_len - h->in_pos, RAR_WINDOW_SIZE - h->win_fill, left);
        memcpy(h->window + h->win_fill, h->inbuf + h->in_pos, n);
        h->in_pos += n;
        h->win_fill += n;
        left -= n;
        if (h->win_fill == RAR_WINDOW_SIZE) flush_window(h);
    }
    flush_window(h);
}

}  // namespace

uint16_t rar_checksum16(uint16_t sum, const unsigned char *buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        sum = (uint16_t)(sum + buf[i]);
        sum = (uint16_t)(sum << 1 | sum >> 15);
    }
    return sum;
}

int rar_fill_input(t_rar_arch *h) {
    if (h->status != RAR_ST_OK) return h->status;
    h->in_pos = h->in_len = 0;
    uint32_t n;
    int st = read_packed(h, h->inbuf, RAR_INBUF_SIZE, &n);
    if (st != RAR_ST_OK || n == 0) return st;
    h->in_len = n;
    h->inbuf[n] = 0;
    return RAR_ST_OK;
}

void rar_deliver(t_rar_arch *h, const unsigned char *buf, uint32_t len) {
    if (h->old_format)
        h->check = rar_checksum16((uint16_t)h->check, buf, len);
    else
        h->check = c_crc32(buf, len, h->check);
    if (h->out >= 0 && h->status == RAR_ST_OK) {
        ssize_t w = rar_callbacks.arch_write(h->out, buf, len);
        if (w < 0 || (uint32_t)w != len) h->status = RAR_ST_WRITE;
    }
    h->delivered += len;
}

int rar_extract_one(t_rar_arch *h, int out) {
    h->status = RAR_ST_OK;
    h->out = out;
    h->packed_left = h->hd.pack_size;
    h->delivered = 0;
    h->in_pos = h->in_len = 0;
    h->check = 0;  // c_crc32 keeps the register complemented; 0 starts both checks

    if ((h->flags & RAR_MARK_ENCRYPTED) || h->hd.method != RAR_METHOD_STORED)
        h->status = proc_unpack(h);
    else
        copy_stored(h);

    if (h->status == RAR_ST_OK && (h->delivered != h->hd.unp_size || h->check != h->hd.file_crc))
        h->status = RAR_ST_CHECK;
    h->next_pos = rar_callbacks.arch_filepos(h->fd) + (off_t)h->skip;
    h->next_vol = h->volume;
    h->next_entry = h->entry_no + 1;
    h->out = -1;
    return h->status;
}

int rar_extract_current(t_rar_arch *h, int out) {
    if (!(h->flags & RAR_MAIN_SOLID)) return rar_extract_one(h, out);
    off_t p = rar_callbacks.arch_filepos(h->fd);
    if (p < 0) return h->status = RAR_ST_READ;
    if (h->volume > h->next_vol) {
        rar_callbacks.archive_open_volume(h->next_vol);
        return h->status = RAR_ST_VOLUME;
    }
    // The current entry's data starts at p; the entry is due only when its
    // header lies at or after the noted one.
    if (p <= h->next_pos) return h->status = RAR_ST_CORRUPT;
    if (h->next_entry < h->entry_no) {
        if (rar_callbacks.arch_lseek(h->fd, h->next_pos, SEEK_SET) < 0)
            return h->status = RAR_ST_READ;
        h->skip = 0;
        h->entry_no = h->next_entry - 1;
        int st = rar_read_header(h);
        while (st == RAR_ST_OK) {
            off_t at = rar_callbacks.arch_filepos(h->fd);
            if (at < 0) return h->status = RAR_ST_READ;
            if (at >= p) break;
            rar_extract_one(h, -1);  // decoded for the solid state, written nowhere
            st = rar_read_header(h);
        }
        if (st != RAR_ST_OK) return st;
    }
    return rar_extract_one(h, out);
}
