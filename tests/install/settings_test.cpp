// Values of the update script's setting lines.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "settings.h"

namespace {

TEST(CopyWord, StopsAtWhiteSpaceCommentOrEnd) {
    struct {
        const char *src;
        const char *want;
    } cases[] = {
        {"/etc/velto.auth # comment", "/etc/velto.auth"},
        {"host#x", "host"},
        {"a\tb", "a"},
        {"a\rb", "a"},
        {"a\vb", "a"},
        {"a\fb", "a"},
        {"a\nb", "a"},
        {"", ""},
        {" leading", ""},
        {"plain", "plain"},
    };
    for (const auto &c : cases) {
        char dst[kSettingSize];
        memset(dst, 'x', sizeof dst);
        copy_word(c.src, dst);
        EXPECT_STREQ(dst, c.want) << c.src;
    }
}

TEST(CopyWord, LongValueIsCutToTheField) {
    std::string longer(700, 'v');
    char dst[kSettingSize + 8];
    memset(dst, 'x', sizeof dst);
    copy_word(longer.c_str(), dst);
    EXPECT_EQ(strlen(dst), size_t(kSettingSize - 1));
    EXPECT_EQ(dst[kSettingSize], 'x');  // nothing written past the field
}

}  // namespace
