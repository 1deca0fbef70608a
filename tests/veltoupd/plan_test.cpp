// The planning rule UpdateLevelNeeded, table-driven over each of its
// branches.
#include <gtest/gtest.h>

#include <string.h>

#include "plan.h"

namespace {

// One case: the installed state, the mirror's three packages, the mode and
// the plan expected.
struct PlanCase {
    const char *what;
    // installed: build, mod_build, app_build
    uint32_t act_build, act_mod, act_app;
    // incremental update: build, req_mod
    uint32_t inc_build, inc_req_mod;
    // base module: build, app_min, app_opt
    uint32_t mod_build, mod_app_min, mod_app_opt;
    // environment package: app_build
    uint32_t app_build;
    unsigned level;  // 2 full, 1 minimal
    unsigned want;
    const char *want_version;  // "inc", "mod" or ""
};

// The case's name, in test listings and failures.
void PrintTo(const PlanCase &c, std::ostream *os) {
    *os << c.what;
}

const unsigned kFull = 2, kMinimal = 1;
const uint32_t kHigh = 0x80000000u;  // negative if compared signed

const PlanCase kCases[] = {
    // Worked example: installed 500/500/1200; base 510 (1100-1300), inc 512
    // on 510, environment 1250.
    {"worked example, full", 500, 500, 1200, 512, 510, 510, 1100, 1300, 1250, kFull, 7, "inc"},
    {"worked example, minimal", 500, 500, 1200, 512, 510, 510, 1100, 1300, 1250, kMinimal, 3,
     "inc"},
    {"worked example with base 520", 500, 500, 1200, 512, 510, 520, 1100, 1300, 1250, kFull, 6,
     "mod"},
    {"worked example with base 520, minimal", 500, 500, 1200, 512, 510, 520, 1100, 1300, 1250,
     kMinimal, 2, "mod"},

    {"empty mirror", 500, 500, 1200, 0, 0, 0, 0, 0, 0, kFull, 0, ""},
    {"everything current", 512, 510, 1200, 512, 510, 510, 1100, 1300, 1200, kFull, 0, ""},
    {"incremental update older than installed", 512, 510, 1200, 511, 510, 0, 0, 0, 0, kFull, 0, ""},

    // Step 2: incremental update newer.
    {"inc on the installed base", 510, 510, 1200, 512, 510, 0, 0, 0, 0, kFull, 1, "inc"},
    // An incremental update on another base module than the installed one
    // goes in only together with that very base module, and never by way of
    // a base module below the installed build.
    {"inc on another base, none in the mirror", 500, 500, 1200, 512, 510, 0, 0, 0, 0, kFull, 0,
     ""},
    {"inc on a base the mirror lacks, mirror's base installed", 542, 540, 1200, 551, 550, 540,
     1100, 1300, 0, kFull, 0, ""},
    {"inc on the mirror's base, below the installed build", 545, 540, 1200, 551, 530, 530, 1100,
     1300, 0, kFull, 0, ""},
    {"inc on the mirror's base, equal to the installed build", 540, 530, 1200, 551, 540, 540,
     1100, 1300, 0, kFull, 3, "inc"},
    {"inc refused, mirror's base newer than installed", 542, 540, 1200, 551, 550, 545, 1100, 1300,
     0, kFull, 2, "mod"},
    {"inc refused, mirror's base as new as the inc", 500, 500, 1200, 510, 505, 510, 1100, 1300, 0,
     kFull, 2, "mod"},
    {"inc refused, its base's app_min plays no part", 542, 540, 1200, 551, 550, 540, 1300, 1400, 0,
     kFull, 0, ""},
    {"inc refused, optional env upgrade stays", 542, 540, 1200, 551, 550, 540, 1100, 1300, 1250,
     kFull, 4, ""},
    {"inc refused, no optional env upgrade when minimal", 542, 540, 1200, 551, 550, 540, 1100,
     1300, 1250, kMinimal, 0, ""},
    {"inc on another base, base needs newer env", 500, 500, 1200, 512, 510, 510, 1201, 1300, 0,
     kFull, 7, "inc"},
    {"inc on another base, base app_min equal", 500, 500, 1200, 512, 510, 510, 1200, 1100, 0, kFull,
     3, "inc"},
    {"inc on another base, needed env even minimal", 500, 500, 1200, 512, 510, 510, 1300, 1400, 0,
     kMinimal, 7, "inc"},

    // Step 3: base module newer than the current build.
    {"base newer than installed", 500, 500, 1200, 0, 0, 510, 1100, 1100, 0, kFull, 2, "mod"},
    {"base newer than inc supersedes it", 500, 500, 1200, 505, 500, 510, 1100, 1100, 0, kFull, 2,
     "mod"},
    {"base equal to inc does not apply", 500, 500, 1200, 510, 500, 510, 1100, 1100, 0, kFull, 1,
     "inc"},
    {"base older than inc does not apply", 500, 500, 1200, 512, 500, 510, 1100, 1100, 0, kFull, 1,
     "inc"},
    {"base equal to installed does not apply", 510, 510, 1200, 0, 0, 510, 1300, 1300, 0, kFull, 0,
     ""},
    {"base needs newer env", 500, 500, 1200, 0, 0, 510, 1201, 1300, 0, kFull, 6, "mod"},
    {"base needs newer env, minimal", 500, 500, 1200, 0, 0, 510, 1201, 1300, 0, kMinimal, 6, "mod"},
    {"base drops the bits of step 2", 500, 500, 1200, 505, 501, 510, 1100, 1100, 0, kFull, 2,
     "mod"},

    // Step 4: the optional environment upgrade.
    {"optional env upgrade alone", 510, 510, 1200, 510, 510, 510, 1100, 1300, 1250, kFull, 4, ""},
    {"optional env upgrade not in minimal mode", 510, 510, 1200, 510, 510, 510, 1100, 1300, 1250,
     kMinimal, 0, ""},
    {"optional env upgrade at app_opt exactly", 510, 510, 1200, 0, 0, 510, 1100, 1250, 1250, kFull,
     4, ""},
    {"env beyond the base's app_opt", 510, 510, 1200, 0, 0, 510, 1100, 1249, 1250, kFull, 0, ""},
    {"env not newer than installed", 510, 510, 1250, 0, 0, 510, 1100, 1300, 1250, kFull, 0, ""},
    {"no base module: no optional upgrade", 510, 510, 1200, 0, 0, 0, 0, 0, 1250, kFull, 0, ""},
    {"optional upgrade with a database step", 510, 510, 1200, 512, 510, 510, 1100, 1300, 1250,
     kFull, 5, "inc"},

    // Every comparison is unsigned.
    {"high installed build is newer than inc", kHigh, 0, 0, 5, 0, 0, 0, 0, 0, kFull, 0, ""},
    {"high inc build is newer", 5, 5, 0, kHigh, 5, 0, 0, 0, 0, kFull, 1, "inc"},
    {"high base build is newer", 5, 5, 0, 0, 0, kHigh, 0, 0, 0, kFull, 2, "mod"},
    {"high app_min needs newer env", 5, 5, 1200, 0, 0, 6, kHigh, 0, 0, kFull, 6, "mod"},
    {"high env build under high app_opt", 5, 5, 1200, 0, 0, 5, 0, 0xFFFFFFFFu, kHigh, kFull, 4, ""},
    {"high installed env", 5, 5, kHigh, 0, 0, 6, 1100, 0xFFFFFFFFu, 1250, kFull, 2, "mod"},
};

// The installed state and the mirror's packages, all fields zero but the
// builds given.
struct Records {
    t_act_ver act;
    t_upd_info inc, mod, app;
    Records(uint32_t act_build, uint32_t act_mod, uint32_t inc_build, uint32_t inc_req_mod,
            uint32_t mod_build) {
        memset(&act, 0, sizeof act);
        memset(&inc, 0, sizeof inc);
        memset(&mod, 0, sizeof mod);
        memset(&app, 0, sizeof app);
        act.build = act_build;
        act.mod_build = act_mod;
        inc.build = inc_build;
        inc.req_mod = inc_req_mod;
        mod.build = mod_build;
    }
};

class Planning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planning, Level) {
    const PlanCase &c = GetParam();
    Records r(c.act_build, c.act_mod, c.inc_build, c.inc_req_mod, c.mod_build);
    t_act_ver &act = r.act;
    t_upd_info &inc = r.inc, &mod = r.mod, &app = r.app;
    act.app_build = c.act_app;
    strcpy(inc.version, "inc");
    mod.app_min = c.mod_app_min;
    mod.app_opt = c.mod_app_opt;
    strcpy(mod.version, "mod");
    app.app_build = c.app_build;

    const char *version = "untouched";
    unsigned app_build = 0xDEADBEEFu;
    unsigned got = UpdateLevelNeeded(c.level, &act, &inc, &mod, &app, &version, &app_build);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_STREQ(version, c.want_version) << c.what;
    // The environment build is handed out only with bit 4.
    EXPECT_EQ(app_build, (c.want & kLevelApp) ? c.app_build : 0xDEADBEEFu) << c.what;
    // The outputs are optional.
    EXPECT_EQ(UpdateLevelNeeded(c.level, &act, &inc, &mod, &app, nullptr, nullptr), c.want);
}

INSTANTIATE_TEST_SUITE_P(AllBranches, Planning, ::testing::ValuesIn(kCases));

// Where an incremental update stands: installed build and base, the
// update's build and base, the mirror's base module build.
struct FitCase {
    uint32_t act_build, act_mod, inc_build, inc_req_mod, mod_build;
    int want;
};

const FitCase kFits[] = {
    {512, 510, 512, 510, 510, kIncNotNewer},
    {510, 510, 512, 510, 0, kIncApplies},
    {500, 500, 512, 510, 510, kIncWithBase},
    {540, 530, 551, 540, 540, kIncWithBase},
    {500, 500, 505, 501, 510, kIncSuperseded},
    {500, 500, 510, 505, 510, kIncSuperseded},
    {542, 540, 551, 550, 540, kIncWrongBase},
    {500, 500, 512, 510, 0, kIncWrongBase},
    {545, 540, 551, 530, 530, kIncBaseTooOld},
    {5, 5, kHigh, 0x7FFFFFFFu, 0x7FFFFFFFu, kIncWithBase},  // unsigned
};

TEST(Planning, WhereTheIncrementalUpdateStands) {
    for (const FitCase &c : kFits) {
        Records r(c.act_build, c.act_mod, c.inc_build, c.inc_req_mod, c.mod_build);
        EXPECT_EQ(FitIncremental(&r.act, &r.inc, &r.mod), c.want)
            << c.act_build << "/" << c.act_mod << " inc " << c.inc_build << " on "
            << c.inc_req_mod << ", base " << c.mod_build;
    }
}

}  // namespace
