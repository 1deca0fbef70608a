#include "helpfunc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CompareCase {
    const char *a;
    const char *b;
    int n;  // -1: stricmp; otherwise strnicmp over n
    int want;
};

TEST(Helpfunc, CaseInsensitiveCompares) {
    const CompareCase cases[] = {
        {".NUP", ".nup", -1, 0},      {"abc", "ABCDEF", -1, 0},  // a prefix of b compares equal
        {"ABCDEF", "abc", -1, 1},                                // b's NUL against 'D'
        {"abc", "abd", -1, -1},       {"", "win98", -1, 0},
        {"WinNT", "winnt", -1, 0},    {"win", "win98", -1, 0},
        {"win2000", "win98", -1, -1}, {"\x80", "a", -1, -1},  // 0x80 folds as a negative value
        {"a\xff", "a", -1, -1},                               // ...and orders below NUL
        {"-UPDATE", "-update", 7, 0}, {"-updatenow", "-update", 7, 0},
        {"-upd", "-update", 7, -1},   {"-update", "-upd", 7, 1},
        {"ab", "AB", 10, 0},  // both end before n
        {"abc", "abd", 2, 0},         {"x", "y", 0, 0},
    };
    for (const CompareCase &c : cases) {
        int got = c.n < 0 ? stricmp(c.a, c.b) : strnicmp(c.a, c.b, static_cast<unsigned>(c.n));
        EXPECT_EQ(got, c.want) << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n;
    }
}

TEST(Helpfunc, MemicmpTreatsNulAsByteAndIgnoresCaseOfLetters) {
    EXPECT_EQ(memicmp("[UPDATE_INFO]", "[update_info]", 13), 0);
    EXPECT_EQ(memicmp("a\0b", "A\0B", 3), 0);
    EXPECT_EQ(memicmp("a\0b", "A\0C", 3), -1);
    EXPECT_EQ(memicmp("\r\n\x1a", "\r\n\x1b", 3), -1);
    EXPECT_EQ(memicmp("abc", "xyz", 0), 0);
    EXPECT_EQ(memicmp("abc", "xyz", -5), 0);
}

TEST(Helpfunc, CaseConversionLeavesHighBytes) {
    char s[] = "aZ\xe9-1";
    strupr(s);
    EXPECT_STREQ(s, "AZ\xe9-1");
    strlwr(s);
    EXPECT_STREQ(s, "az\xe9-1");
}

TEST(Helpfunc, StripCrlf) {
    const struct {
        const char *in, *want;
    } cases[] = {
        {"line\r\n", "line"}, {"\r\n\r\n", ""}, {"a\rb", "a\rb"}, {"a\n\r\r", "a"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        strip_crlf(&s[0]);
        EXPECT_STREQ(s.c_str(), c.want) << c.in;
    }
}

TEST(Helpfunc, CopyToTerminator) {
    const char src[] = "user pass";
    char dst[32];
    const char *stop = strcpyt(dst, src, ' ');
    EXPECT_STREQ(dst, "user");
    EXPECT_EQ(stop, src + 4);

    const char whole[] = "nospace";
    stop = strcpyt(dst, whole, ' ');
    EXPECT_STREQ(dst, "nospace");
    EXPECT_EQ(*stop, '\0');
    EXPECT_EQ(stop, whole + 7);

    char cat[32] = "host/";
    const char path[] = "a/b";
    stop = strcatt(cat, path, '/');
    EXPECT_STREQ(cat, "host/a");
    EXPECT_EQ(stop, path + 1);
}

TEST(Helpfunc, TrailingSlash) {
    const struct {
        const char *in, *want;
    } cases[] = {{"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}, {"", ""}, {"a\\", "a\\/"}};
    for (const auto &c : cases) {
        char s[16];
        snprintf(s, sizeof s, "%s", c.in);
        append_trailing_slash(s);
        EXPECT_STREQ(s, c.want) << c.in;
    }
}

TEST(Helpfunc, CopyMax) {
    char dst[8] = "zzzzzzz";
    EXPECT_STREQ(strcpymax(dst, "abcdef", 4), "abc");
    EXPECT_EQ(dst[4], 'z');  // nothing written past size
    EXPECT_STREQ(strcpymax(dst, "ab", 4), "ab");
    EXPECT_STREQ(strcpymax(dst, "abc", 4), "abc");
    char untouched[4] = "xyz";
    strcpymax(untouched, "abc", 0);
    EXPECT_STREQ(untouched, "xyz");
    strcpymax(untouched, "abc", -3);
    EXPECT_STREQ(untouched, "xyz");
}

}  // namespace
