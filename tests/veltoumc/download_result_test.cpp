// The failure text of a download: a cause is shown only with the result it
// was named for, and a long cause is cut rather than overflowing.
#include <gtest/gtest.h>

#include <string>

#include "download_result.h"

namespace {

TEST(FailureText, CauseOnlyWithItsResult) {
    t_dl_cause cause;
    cause_clear(&cause);
    EXPECT_STREQ(failure_text(&cause, kDownloadBadReply), "unrecognized reply from server");
    cause_set(&cause, kDownloadHostNotFound, "'%s'", "nowhere.example");
    EXPECT_STREQ(failure_text(&cause, kDownloadHostNotFound), "host not found: 'nowhere.example'");
    // A caller that turns the result into another (a download that arrived
    // but is no intact package) shows that result's own text.
    EXPECT_STREQ(failure_text(&cause, kDownloadError), "error downloading");
    EXPECT_STREQ(failure_text(nullptr, kDownloadNotFound), "object not found");
    EXPECT_STREQ(failure_text(nullptr, 99), "error downloading");
    cause_set(nullptr, kDownloadBadReply, "kept nowhere");
    cause_clear(&cause);
    EXPECT_STREQ(failure_text(&cause, kDownloadHostNotFound), "host not found");
}

TEST(FailureText, LongCauseIsCut) {
    t_dl_cause cause;
    std::string host(2000, 'h');
    cause_set(&cause, kDownloadMalformedUrl, "invalid port in '%s'", host.c_str());
    std::string want = "malformed url: invalid port in '" + std::string(511 - 17, 'h');
    EXPECT_EQ(failure_text(&cause, kDownloadMalformedUrl), want);
}

}  // namespace
