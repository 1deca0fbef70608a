#include "numparse.h"

#include <gtest/gtest.h>

namespace {

TEST(Numparse, Table) {
    const struct {
        const char *in;
        int ok;
        uint32_t want;
        int consumed;
    } cases[] = {
        {"0", 1, 0, 1},
        {"520", 1, 520, 3},
        {"  \t42x", 1, 42, 5},
        {"+7", 1, 7, 2},
        {"-1", 1, 0xFFFFFFFFu, 2},
        {"-2147483648", 1, 0x80000000u, 11},
        {"2147483647", 1, 0x7FFFFFFFu, 10},
        {"2147483648", 1, 0x80000000u, 10},
        {"4294967295", 1, 0xFFFFFFFFu, 10},
        {"4294967296", 1, 0u, 10},                        // low 32 bits of a longer value
        {"99999999999999999999999", 1, 0xF67FFFFFu, 23},  // consumed whole, no overflow
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {"+-1", 0, 0, 0},
        {"x1", 0, 0, 0},
        {"\n5", 0, 0, 0},  // a line end is not skipped
    };
    for (const auto &c : cases) {
        uint32_t v = 0xDEADBEEF;
        const char *end = nullptr;
        EXPECT_EQ(parse_number32(c.in, &v, &end), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.want) << c.in;
            EXPECT_EQ(end - c.in, c.consumed) << c.in;
        } else {
            EXPECT_EQ(v, 0xDEADBEEFu) << c.in;
        }
    }
    int32_t s;
    ASSERT_EQ(parse_int32("4294967295", &s, nullptr), 1);
    EXPECT_EQ(s, -1);
}

// Seconds since 1970 and the like: digits only, and a value that does not
// fit is refused rather than cut, since a wrapped time would be taken.
TEST(Numparse, Digits63) {
    const struct {
        const char *in;
        int ok;
        int64_t want;
        int consumed;
    } cases[] = {
        {"1797639285", 1, 1797639285, 10},
        {"0", 1, 0, 1},
        {"12\tfile:x", 1, 12, 2},
        {"9223372036854775807", 1, INT64_MAX, 19},
        {"9223372036854775808", 0, 0, 0},
        {"99999999999999999999", 0, 0, 0},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"-5", 0, 0, 0},
    };
    for (const auto &c : cases) {
        int64_t v = -7;
        const char *end = nullptr;
        EXPECT_EQ(parse_digits63(c.in, &v, &end), c.ok) << c.in;
        EXPECT_EQ(v, c.ok ? c.want : -7) << c.in;
        if (c.ok) {
            EXPECT_EQ(end - c.in, c.consumed) << c.in;
        }
    }
}

}  // namespace
