// Retrying a step: the tries allowed, the time limit, and the pauses that
// double with jitter.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "retry.h"
#include "tcpsocket.h"

namespace {

// Every pause a step gets when it may make `allowed` further tries.
std::vector<int> pauses(t_retry *r, int allowed) {
    std::vector<int> got;
    for (int ms; got.size() < 20 && (ms = retry_next_pause(r, allowed)) >= 0;) {
        got.push_back(ms);
        r->made++;  // as retry_pause counts it, without the wait
    }
    return got;
}

TEST(Retry, GivesTheFurtherTriesAllowed) {
    for (int allowed : {3, 1, 0, -2}) {
        t_retry r = retry_start(0, 100);
        EXPECT_EQ(pauses(&r, allowed).size(), static_cast<size_t>(allowed > 0 ? allowed : 0))
            << allowed << " allowed";
    }
    // What one failure allows is counted against the tries made for another.
    t_retry r = retry_start(0, 100);
    EXPECT_EQ(pauses(&r, 2).size(), 2u);
    EXPECT_EQ(pauses(&r, 3).size(), 1u);
}

TEST(Retry, PausesDoubleWithUpToHalfAgainAtRandom) {
    t_retry r = retry_start(0, 1000);
    std::vector<int> got = pauses(&r, 7);
    const int base[] = {1000, 2000, 4000, 8000, 16000, kMaxRetryPauseMs, kMaxRetryPauseMs};
    ASSERT_EQ(got.size(), 7u);
    for (int i = 0; i < 7; i++) {
        EXPECT_GE(got[i], base[i]) << i;
        EXPECT_LE(got[i], base[i] + base[i] / 2) << i;
    }
    // Runs that failed at the same moment do not all come back at the same
    // moment: over many runs the first pause takes many values.
    std::set<int> seen;
    for (int i = 0; i < 50; i++) {
        t_retry other = retry_start(0, 1000);
        other.seed = static_cast<unsigned>(i) * 7919u;
        seen.insert(retry_next_pause(&other, 1));
    }
    EXPECT_GT(seen.size(), 10u);
}

TEST(Retry, WaitsThePauseAndCountsTheTry) {
    t_retry r = retry_start(0, 50);
    long long before = monotonic_ms();
    int ms = retry_next_pause(&r, 1);
    retry_pause(&r, ms);
    EXPECT_GE(monotonic_ms() - before, 50);
    EXPECT_EQ(retry_next_pause(&r, 1), -1);
}

TEST(Retry, BeginsNoTryPastTheLimit) {
    // A try after the pause would begin past the limit.
    t_retry r = retry_start(20, 1000);
    EXPECT_EQ(retry_next_pause(&r, 3), -1);
    // Within the limit the tries are counted as without one.
    r = retry_start(60000, 1);
    EXPECT_EQ(pauses(&r, 2).size(), 2u);
}

}  // namespace
