// Test archive writer: lays out marker, main header and file headers byte by
// byte with their header CRC (RAR 2.x) and file checksum (CRC-32, or the old
// 16-bit checksum of RAR 1.x).
#include "rar_writer.h"

#include "crc.h"

namespace {

void put8(std::string &s, unsigned v) {
    s.push_back((char)(v & 0xFF));
}

void put16(std::string &s, unsigned v) {
    put8(s, v);
    put8(s, v >> 8);
}

void put32(std::string &s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

void set16(std::string &s, size_t at, unsigned v) {
    s[at] = (char)(v & 0xFF);
    s[at + 1] = (char)((v >> 8) & 0xFF);
}

uint32_t crc(const std::string &s, size_t from, size_t to) {
    return c_crc32(s.data() + from, (uint32_t)(to - from), 0);
}

// Written here once more rather than taken from the reader, so that the two
// check each other (the RAR library confirms this one).
uint16_t checksum16(const std::string &data) {
    uint16_t sum = 0;
    for (unsigned char c : data) {
        sum = (uint16_t)(sum + c);
        sum = (uint16_t)(sum << 1 | sum >> 15);
    }
    return sum;
}

int64_t pick(int64_t override_value, int64_t natural) {
    return override_value >= 0 ? override_value : natural;
}

std::string stored_data(const t_rar_entry &e) {
    std::string d = e.data;
    if (e.alter_data && !d.empty()) d[d.size() / 2] ^= 0x01;
    return d;
}

void file_header2(std::string &out, const t_rar_entry &e) {
    std::string h;
    put16(h, 0);
    put8(h, 0x74);
    put16(h, e.flags | 0x8000);  // 0x8000: a long block, packed data follows
    size_t fixed_and_name = 32 + e.name.size();
    put16(h, (unsigned)pick(e.head_size, (int64_t)(fixed_and_name + e.extra.size())));
    put32(h, (uint32_t)pick(e.pack_size, (int64_t)e.data.size()));
    put32(h, (uint32_t)pick(e.unp_size, (int64_t)e.data.size()));
    put8(h, 3);  // host: Unix
    put32(h, c_crc32(e.data.data(), (uint32_t)e.data.size(), 0));
    put32(h, 0x5A210000u);  // some DOS time
    put8(h, (unsigned)e.unp_ver);
    put8(h, (unsigned)(e.method >= 0 ? e.method : 0x30));
    put16(h, (unsigned)pick(e.name_size, (int64_t)e.name.size()));
    put32(h, (e.flags & 0xE0) == 0xE0 ? 0x41EDu : 0x81A4u);
    h += e.name;
    h += e.extra;
    uint32_t c = crc(h, 2, e.crc_name_only ? fixed_and_name : h.size());
    if (e.bad_header_crc) c ^= 0x5A5A;
    set16(h, 0, c & 0xFFFF);
    out += h;
    out += stored_data(e);
    out += e.block_after;
}

void file_header1(std::string &out, const t_rar_entry &e) {
    std::string h;
    put32(h, (uint32_t)pick(e.pack_size, (int64_t)e.data.size()));
    put32(h, (uint32_t)pick(e.unp_size, (int64_t)e.data.size()));
    put16(h, checksum16(e.data));
    put16(h, (unsigned)pick(e.head_size, (int64_t)(21 + e.name.size() + e.extra.size())));
    put32(h, 0x5A210000u);
    put8(h, (e.flags & 0xE0) == 0xE0 ? 0x10 : 0x20);
    put8(h, e.flags);
    put8(h, 2);
    put8(h, (unsigned)pick(e.name_size, (int64_t)e.name.size()));
    put8(h, (unsigned)(e.method >= 0 ? e.method : 0));
    h += e.name;
    h += e.extra;
    out += h;
    out += stored_data(e);
    out += e.block_after;
}

}  // namespace

t_rar_entry rar_file(const std::string &name, const std::string &data) {
    t_rar_entry e;
    e.name = name;
    e.data = data;
    return e;
}

t_rar_entry rar_dir(const std::string &name) {
    t_rar_entry e;
    e.name = name;
    e.flags = 0xE0;
    return e;
}

std::string rar_block(unsigned type, unsigned flags, const std::string &data) {
    std::string b;
    put16(b, 0);
    put8(b, type);
    put16(b, flags | (data.empty() ? 0 : 0x8000));
    put16(b, data.empty() ? 7 : 11);
    if (!data.empty()) put32(b, (uint32_t)data.size());
    set16(b, 0, crc(b, 2, b.size()) & 0xFFFF);
    return b + data;
}

std::string rar_build(const t_rar_spec &spec) {
    std::string out;
    if (spec.format == 1) {
        out = "RE~^";
        put16(out, 7 + (unsigned)spec.main_extra);
        put8(out, spec.main_flags);
        out.append((size_t)spec.main_extra, '\0');
        for (const t_rar_entry &e : spec.entries)
            file_header1(out, e);
        return out;
    }
    out = std::string("Rar!\x1A\x07\x00", 7);
    size_t main_at = out.size();
    put16(out, 0);
    put8(out, 0x73);
    put16(out, spec.main_flags);
    put16(out, 13 + (unsigned)spec.main_extra);
    put16(out, 0);
    put32(out, 0);
    out.append((size_t)spec.main_extra, '\0');
    set16(out, main_at, crc(out, main_at + 2, out.size()) & 0xFFFF);
    for (const t_rar_entry &e : spec.entries)
        file_header2(out, e);
    if (spec.end_block) {
        size_t at = out.size();
        put16(out, 0);
        put8(out, 0x7B);
        put16(out, 0x4000);
        put16(out, 7);
        set16(out, at, crc(out, at + 2, out.size()) & 0xFFFF);
    }
    return out;
}
