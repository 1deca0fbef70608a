// Retrying a step: the count of tries, the time limit and the pause.
#include <gtest/gtest.h>

#include "retry.h"
#include "tcpsocket.h"

namespace {

TEST(Retry, GivesTheTriesAfterTheFirst) {
    const struct {
        int tries;
        int again;  // how many times retry_again says yes
    } cases[] = {{3, 2}, {2, 1}, {1, 0}, {0, 0}, {-5, 0}};
    for (const auto &c : cases) {
        t_retry r = retry_start(c.tries, 0, 0);
        int again = 0;
        while (again < 10 && retry_again(&r))
            again++;
        EXPECT_EQ(again, c.again) << c.tries << " tries";
    }
}

TEST(Retry, PausesBeforeEachFurtherTry) {
    t_retry r = retry_start(2, 0, 50);
    long long before = monotonic_ms();
    EXPECT_TRUE(retry_again(&r));
    EXPECT_GE(monotonic_ms() - before, 50);
}

TEST(Retry, BeginsNoTryPastTheLimit) {
    // A try after the pause would begin past the limit.
    t_retry r = retry_start(3, 20, 1000);
    EXPECT_FALSE(retry_again(&r));
    // Within the limit the tries are counted as without one.
    r = retry_start(3, 60000, 1);
    EXPECT_TRUE(retry_again(&r));
    EXPECT_TRUE(retry_again(&r));
    EXPECT_FALSE(retry_again(&r));
}

}  // namespace
