#include "crc.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

uint32_t TableCrc(const unsigned char *p, size_t n, uint32_t crc) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; i++)
        c = (c >> 8) ^ crc32tab[(c ^ p[i]) & 0xFF];
    return ~c;
}

TEST(Crc, CheckValueAndChaining) {
    const char digits[] = "123456789";
    EXPECT_EQ(c_crc32(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(c_crc32(digits + 5, 4, c_crc32(digits, 5, 0)), 0xCBF43926u);
    EXPECT_EQ(c_crc32(digits, 0, 0), 0u);
    EXPECT_EQ(c_crc32(digits, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc, TableIsTheReflectedPolynomial) {
    EXPECT_EQ(crc32tab[0], 0u);
    EXPECT_EQ(crc32tab[1], 0x77073096u);
    EXPECT_EQ(crc32tab[128], 0xEDB88320u);
    EXPECT_EQ(crc32tab[255], 0x2D02EF8Du);
}

// The fast path must agree with the byte-wise table loop on any length and
// alignment, chained at any split.
TEST(Crc, AgreesWithTableLoop) {
    std::vector<unsigned char> buf(70016);
    uint32_t x = 12345;
    for (auto &b : buf)
        b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    for (size_t len : {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 4095u, 65536u, 69999u}) {
        for (size_t off : {0u, 1u, 7u}) {
            const unsigned char *p = buf.data() + off;
            uint32_t want = TableCrc(p, len, 0);
            EXPECT_EQ(c_crc32(p, static_cast<uint32_t>(len), 0), want) << len << "@" << off;
            size_t half = len / 3;
            uint32_t chained = c_crc32(p + half, static_cast<uint32_t>(len - half),
                                       c_crc32(p, static_cast<uint32_t>(half), 0));
            EXPECT_EQ(chained, want) << len << "@" << off;
            // Parts checked apart and joined give the CRC of the whole.
            uint32_t joined = c_crc32_combine(
                c_crc32(p, static_cast<uint32_t>(half), 0),
                c_crc32(p + half, static_cast<uint32_t>(len - half), 0), len - half);
            EXPECT_EQ(joined, want) << len << "@" << off;
        }
    }
    EXPECT_EQ(c_crc32_combine(0xCBF43926u, 0, 0), 0xCBF43926u);
}

}  // namespace
