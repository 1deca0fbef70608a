// Inside the RAR reader: the archive handle's layout and the steps that
// rar/archive (header walk), rar/extract (stored copy, input, output, checks)
// and rar/unrar_library share. Not for callers of the reader; uses
// rar/archive.h only.
#ifndef VELTO_VELTOUPD_RAR_HANDLE_H
#define VELTO_VELTOUPD_RAR_HANDLE_H

#include <stdint.h>
#include <sys/types.h>

#include "rar/archive.h"

// Sizes of the handle's input buffer and window.
enum {
    RAR_INBUF_SIZE = 32768,
    RAR_WINDOW_SIZE = 1048576,
    RAR_SPARE = 8,  // spare bytes after each buffer
};

// Handle flags: the main header's flags in the low byte, then the marks of
// the current entry (cleared and set again for every header read).
enum {
    RAR_MAIN_VOLUME = 0x01,
    RAR_MAIN_SOLID = 0x08,
    RAR_MARK_ENCRYPTED = 0x100,
    RAR_MARK_SPLIT_AFTER = 0x200,   // continues in the next volume
    RAR_MARK_SPLIT_BEFORE = 0x400,  // continued from the previous volume
};

// File header flags (both formats).
enum {
    RAR_FH_SPLIT_BEFORE = 0x01,
    RAR_FH_SPLIT_AFTER = 0x02,
    RAR_FH_ENCRYPTED = 0x04,
    RAR_FH_SOLID = 0x10,
    RAR_FH_DIR_MASK = 0xE0,  // all three bits set: a directory entry
};

// Packing method of an entry stored as it is.
enum { RAR_METHOD_STORED = 0x30 };

// The fields of the current file header that the reader uses. RAR 1.x
// headers are mapped onto these (method as '0' plus the stored value, the
// 16-bit checksum in file_crc).
struct t_rar_file_header {
    uint16_t flags;
    uint16_t head_size;
    uint32_t pack_size;
    uint32_t unp_size;
    uint32_t file_crc;
    uint8_t unp_ver;
    uint8_t method;
    uint16_t name_size;
};

struct t_rar_lib;  // the unRAR library's view of the archive (rar/unrar_library)

// An open archive: where the walk stands, the current entry and the
// extraction under way.
struct t_rar_arch {
    int fd;                // archive, not owned
    off_t base;            // where the archive begins in it
    int out;               // output of the extraction under way; negative: none
    unsigned flags;        // RAR_MAIN_* | RAR_MARK_*
    int old_format;        // RAR 1.x: no header CRC, 16-bit file checksum
    int64_t skip;          // bytes to skip before the next header
    uint32_t packed_left;  // packed bytes of the current entry not yet read
    uint32_t delivered;    // unpacked bytes delivered so far
    int status;            // of the last operation
    unsigned char *inbuf;  // RAR_INBUF_SIZE + RAR_SPARE
    uint32_t in_pos, in_len;
    unsigned char *window;  // RAR_WINDOW_SIZE + RAR_SPARE; stored data collects here
    uint32_t win_fill, win_start;
    int volume;
    char name[RAR_NAME_MAX + 1];
    uint32_t check;  // running CRC-32 (or 16-bit checksum) of the delivered data
    t_rar_file_header hd;
    long entry_no;    // ordinal of the current file header, from 0
    off_t next_pos;   // header after the last extracted entry (solid archives)
    int next_vol;     // and its volume
    long next_entry;  // and its ordinal
    t_rar_lib *lib;   // null until the library is first needed
};

// Read the next file header (the work of rar_next_file, which also copies
// the name out). Returns a status and keeps it in h->status.
int rar_read_header(t_rar_arch *h);

// Refill the input buffer with the next block of packed data. Returns
// RAR_ST_OK (h->in_len 0 when the entry's packed data is used up),
// RAR_ST_READ, RAR_ST_CORRUPT (short read) or RAR_ST_VOLUME.
int rar_fill_input(t_rar_arch *h);

// Hand one block of unpacked data on: it updates the check value, counts as
// delivered and is written to h->out unless that is negative or the status
// is already bad. A failed or short write sets RAR_ST_WRITE.
void rar_deliver(t_rar_arch *h, const unsigned char *buf, uint32_t len);

// Old 16-bit checksum of RAR 1.x continued over len bytes.
uint16_t rar_checksum16(uint16_t sum, const unsigned char *buf, size_t len);

#endif
