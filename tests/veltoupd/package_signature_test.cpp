// The package reader with package_keys set: extraction checks the
// signature first (keys and signatures made by minisign); header reads and
// a reader without keys look at no signature.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "package.h"
#include "package_fixture.h"
#include "retvals.h"
#include "signature.h"

namespace {

class SignedPackage : public PackageDir {
   protected:
    void SetUp() override {
        PackageDir::SetUp();
        if (system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
        Shell("minisign -G -W -p '" + Path("k.pub") + "' -s '" + Path("k.key") + "'");
        Shell("minisign -G -W -p '" + Path("o.pub") + "' -s '" + Path("o.key") + "'");
        ASSERT_EQ(sig_load_keys(Path("k.pub").c_str(), &keys_), kSigOk);
        Mknup("base.nup", kPayload, "--type base_module --version 5.31 --build 531");
        Mknup("inc.nup", "other", "--type incremental_update --version 5.32 --build 532");
    }
    void TearDown() override {
        package_keys = nullptr;
        PackageDir::TearDown();
    }
    void Shell(const std::string &cmd) {
        ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    }
    void Sign(const std::string &key, const std::string &name, const std::string &sig) {
        Shell("minisign -S -s '" + Path(key) + "' -m '" + Path(name) + "' -x '" + Path(sig) + "'");
    }
    int Extract(const std::string &name, t_upd_info *info) {
        return ExtractFile(Path(name).c_str(), Path("out").c_str(), info);
    }
    // The names in the directory that begin with ".", each followed by a blank.
    std::string HiddenFiles() {
        std::string cmd = "ls -A '" + dir_ + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            line[strcspn(line, "\n")] = ' ';
            if (line[0] == '.') out += line;
        }
        if (p) pclose(p);
        return out;
    }
    const std::string kPayload = "virus database base module";
    t_sig_keyring keys_;
};

TEST_F(SignedPackage, ExtractsOnlyWhatIsSignedWithTheKeys) {
    package_keys = &keys_;
    t_upd_info info;
    memset(&info, 0x5A, sizeof info);
    const t_upd_info untouched = info;
    EXPECT_EQ(Extract("base.nup", &info), kRetNotSigned);  // no signature yet
    EXPECT_FALSE(Exists(Path("out")));
    EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0);

    // name of the signature's key, file signed
    const struct {
        const char *key, *signed_file;
        int expect;
    } cases[] = {
        {"o.key", "base.nup", kRetNotSigned},
        {"k.key", "inc.nup", kRetNotSigned},
        {"k.key", "base.nup", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " over " + c.signed_file);
        Sign(c.key, c.signed_file, "base.nup.minisig");
        unlink(Path("out").c_str());
        EXPECT_EQ(Extract("base.nup", &info), c.expect);
        EXPECT_EQ(ReadFile(Path("out")), c.expect == 0 ? kPayload : "");
    }
    EXPECT_STREQ(info.type, "base_module");
}

// The signature is checked in the pass that checks and writes the payload,
// yet a refusal still leaves the target as it was, on every road (the
// unnamed file of Linux, the private file beside the target of the portable
// build), and nothing beside it. A package both damaged and unsigned is
// refused for its signature.
TEST_F(SignedPackage, ARefusalInThePassLeavesTheTargetAndNothingBeside) {
    package_keys = &keys_;
    Mknup("bad.nup", kPayload, "--type base_module --build 531 --crc 7");
    // package, key of its signature, expected result, reason
    const struct {
        const char *package, *key;
        int expect, why;
    } cases[] = {
        {"base.nup", "o.key", kRetNotSigned, kSigUnknownKey},
        {"base.nup", "inc", kRetNotSigned, kSigMismatch},  // inc.nup's signature
        {"bad.nup", "o.key", kRetNotSigned, kSigUnknownKey},
        {"bad.nup", "k.key", kRetDamaged, kSigOk},
        {"base.nup", "k.key", 0, kSigOk},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.package) + " signed with " + c.key);
        std::string sig = std::string(c.package) + ".minisig";
        if (std::string(c.key) == "inc")
            Sign("k.key", "inc.nup", sig);
        else
            Sign(c.key, c.package, sig);
        Write("out", "old database");
        ASSERT_EQ(link(Path("out").c_str(), Path("out-link").c_str()), 0);
        t_upd_info info;
        t_sig_verdict why = {};
        EXPECT_EQ(ExtractPackage(Path(c.package).c_str(), Path("out").c_str(), &info, &why),
                  c.expect);
        EXPECT_EQ(why.result, c.why);
        // A refusal names the key that signed and the one expected.
        if (c.expect == kRetNotSigned) {
            EXPECT_NE(why.signed_by[0], '\0');
            EXPECT_EQ(why.expected_count, 1);
        }
        EXPECT_EQ(ReadFile(Path("out")), c.expect == 0 ? kPayload : "old database");
        // A package put in place is a new file: the old one keeps its bytes.
        EXPECT_EQ(ReadFile(Path("out-link")), "old database");
        EXPECT_EQ(HiddenFiles(), "");  // no private file left beside the target
        unlink(Path("out-link").c_str());
    }
}

TEST_F(SignedPackage, HeaderReadsAndReadersWithoutKeysLookAtNoSignature) {
    t_upd_info info;
    package_keys = &keys_;
    EXPECT_EQ(ExtractFile(Path("inc.nup").c_str(), nullptr, &info), 0);
    EXPECT_STREQ(info.type, "incremental_update");
    package_keys = nullptr;
    EXPECT_EQ(Extract("inc.nup", &info), 0);
    EXPECT_EQ(ReadFile(Path("out")), "other");
}

// The environment step checks the package once and reads it again from the
// descriptor kept open: that check must weigh the signature too.
TEST_F(SignedPackage, ACheckKeptForLaterUseWeighsTheSignature) {
    package_keys = &keys_;
    // key of the signature (none: no signature file), expected result
    const struct {
        const char *key;
        int expect;
    } cases[] = {
        {nullptr, kRetNotSigned},
        {"o.key", kRetNotSigned},
        {"k.key", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "no signature");
        if (c.key) Sign(c.key, "base.nup", "base.nup.minisig");
        t_upd_info info;
        t_checked_payload checked;
        EXPECT_EQ(CheckPayload(Path("base.nup").c_str(), &info, &checked), c.expect);
        EXPECT_EQ(checked.fd.valid(), c.expect == 0);
    }
}

}  // namespace
