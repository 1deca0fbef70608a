// The database steps on their own: type and compatibility checks, and what
// they leave in the installation directory.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "package_fixture.h"
#include "retvals.h"
#include "run.h"

namespace {

class DatabaseStep : public PackageDir {
   protected:
    void SetUp() override {
        PackageDir::SetUp();
        Reset();
    }
    // Installed: database v500 on base 500, environment 1.200.
    void Reset() {
        memset(&act_, 0, sizeof act_);
        strcpy(act_.version, "v500");
        act_.build = act_.mod_build = 500;
        act_.app_build = 1200;
        Write("velto.000", "old base");
        Write("veltoupd.000", "old inc");
    }
    // Run the step on a package built from args; expect r and an unchanged
    // installation when r is not 0.
    void Expect(int (*step)(const char *, const char *, t_act_ver *), const std::string &args,
                int r) {
        Mknup("p.nup", "new", args);
        t_act_ver before = act_;
        ASSERT_EQ(step(Path("p.nup").c_str(), dir_.c_str(), &act_), r) << args;
        EXPECT_FALSE(::Exists(Path("velto._00")));
        EXPECT_FALSE(::Exists(Path("veltoupd._00")));
        if (r != 0) {
            EXPECT_EQ(memcmp(&before, &act_, sizeof act_), 0) << args;
            EXPECT_EQ(ReadFile(Path("velto.000")), "old base");
            EXPECT_EQ(ReadFile(Path("veltoupd.000")), "old inc");
        }
    }
    t_act_ver act_;
};

TEST_F(DatabaseStep, BaseModuleFitsUnlessBelowAppMinAndAboveAppOpt) {
    // The installed environment is 1.200.
    const struct {
        const char *range;
        int r;
    } cases[] = {
        {"--app-min 1100 --app-opt 1300", 0},
        {"--app-min 1300 --app-opt 1400", 0},  // below app_min only: upgraded before this step
        {"--app-min 1000 --app-opt 1100", 0},  // above app_opt only: a newer environment
        {"--app-min 1000", 0},                 // no app_opt at all
        {"--app-min 1300 --app-opt 1100", kRetIncompatible},  // both
    };
    for (const auto &c : cases) {
        Reset();
        Expect(UpdateBase, std::string("--type base_module --version v510 --build 510 ") + c.range,
               c.r);
        if (c.r == 0) {
            EXPECT_EQ(ReadFile(Path("velto.000")), "new");
            EXPECT_EQ(act_.mod_build, 510u);
            EXPECT_EQ(act_.build, 510u);
            EXPECT_STREQ(act_.version, "v510");
        }
    }
}

TEST_F(DatabaseStep, WrongTypeGives106AndIncompatibilityWins) {
    Expect(UpdateBase, "--type incremental_update --build 510 --req-mod 500", kRetIncorrectUpdate);
    Expect(UpdateBase, "--type VELTO_FOR_LINUX --app-min 1300 --app-opt 1100", kRetIncompatible);
    Expect(UpdateInc, "--type base_module --build 510", kRetIncompatible);  // req_mod 0
    Expect(UpdateInc, "--type base_module --build 510 --req-mod 500", kRetIncorrectUpdate);
    Expect(UpdateInc, "--type incremental_update --build 512 --req-mod 505", kRetIncompatible);
}

TEST_F(DatabaseStep, IncrementalUpdateOnTheInstalledBase) {
    Expect(UpdateInc, "--type incremental_update --version v512 --build 512 --req-mod 500", 0);
    EXPECT_EQ(ReadFile(Path("veltoupd.000")), "new");
    EXPECT_EQ(ReadFile(Path("velto.000")), "old base");
    EXPECT_EQ(act_.build, 512u);
    EXPECT_EQ(act_.mod_build, 500u);
    EXPECT_STREQ(act_.version, "v512");
}

TEST_F(DatabaseStep, UnreadablePackageLeavesEverything) {
    t_act_ver before = act_;
    EXPECT_EQ(UpdateBase(Path("missing.nup").c_str(), dir_.c_str(), &act_), kRetReadError);
    EXPECT_EQ(UpdateInc("", dir_.c_str(), &act_), kRetReadError);
    EXPECT_EQ(memcmp(&before, &act_, sizeof act_), 0);
    EXPECT_EQ(ReadFile(Path("velto.000")), "old base");
}

}  // namespace
