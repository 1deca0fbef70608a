// Test archive writer: RAR 2.x and RAR 1.x archives of stored entries, with
// the oddities a reader must cope with (damaged headers and data, volumes,
// solid and encrypted marks, odd names, extra header bytes). The RAR
// archiver available today writes only RAR 5, so tests make their own.
#ifndef VELTO_TOOLS_RAR_WRITER_H
#define VELTO_TOOLS_RAR_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

// One entry. The data is stored as is; every "override" left at -1 takes the
// value that matches the entry.
struct t_rar_entry {
    std::string name;
    std::string data;
    unsigned flags = 0;          // file header flags: 0x01/0x02 split, 0x04 encrypted,
                                 // 0x10 solid, 0xE0 directory
    std::string extra;           // header bytes after the name
    bool crc_name_only = false;  // header CRC over bytes 2..31 and the name only
    bool bad_header_crc = false;
    bool alter_data = false;  // change one data byte after the checksum was taken
    int unp_ver = 20;
    int method = -1;  // -1: stored (0x30, or 0 in RAR 1.x)
    int64_t pack_size = -1, unp_size = -1, head_size = -1, name_size = -1;
    std::string block_after;  // raw bytes written after the entry's data
};

// A RAR 2.x block that is not a file header: type, flags and, when data is
// given, the 0x8000 flag with its data size and the data.
std::string rar_block(unsigned type, unsigned flags, const std::string &data);

struct t_rar_spec {
    int format = 2;           // 2: "Rar!" archives; 1: "RE~^" archives
    unsigned main_flags = 0;  // 0x01 multi-volume, 0x08 solid
    int main_extra = 0;       // bytes added to the main header
    bool end_block = true;    // RAR 2.x: close with an end-of-archive block
    std::vector<t_rar_entry> entries;
};

// A file entry of the given name and data.
t_rar_entry rar_file(const std::string &name, const std::string &data);

// A directory entry.
t_rar_entry rar_dir(const std::string &name);

// The archive's bytes.
std::string rar_build(const t_rar_spec &spec);

#endif
