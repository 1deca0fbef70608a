// The auth file and .netrc readers on real files in a temporary directory
// (HOME pointed there), and the Basic credentials encoder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "credentials.h"
#include "http_encode.h"
#include "settings.h"

namespace {

class Credentials : public testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-cred-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char *home = getenv("HOME");
        had_home_ = home != nullptr;
        if (home) old_home_ = home;
        setenv("HOME", dir_.c_str(), 1);
        login_ = t_credentials{};
    }
    void TearDown() override {
        if (had_home_)
            setenv("HOME", old_home_.c_str(), 1);
        else
            unsetenv("HOME");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    std::string write(const char *name, const std::string &text) {
        std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
    std::string dir_, old_home_;
    bool had_home_ = false;
    t_credentials login_;
};

struct AuthCase {
    const char *name;
    std::string text;
    const char *user, *password;
    std::string message;  // "%s" stands for the file's path
};

TEST_F(Credentials, AuthFile) {
    const AuthCase cases[] = {
        {"empty password", "username=bob\npassword=\n", "bob", "", ""},
        {"CR LF lines, comments, blanks kept",
         "# c\r\n;c\r\n\r\nusername=bob  \r\npassword= p w\r\n", "bob  ", " p w", ""},
        {"blanks around =", "username = bob\n", "", "",
         "warning: unknown option at line 1 in '%s'\n"},
        {"keys are case-sensitive", "\nUser=bob\nusername=ann\n", "ann", "",
         "warning: unknown option at line 2 in '%s'\n"},
        {"later line wins", "username=a\nusername=b\npassword=x\npassword=y", "b", "y", ""},
        {"a long line is two pieces", "username=" + std::string(1100, 'u') + "\n", "", "",
         "warning: unknown option at line 2 in '%s'\n"},
        {"values cut to 511", "password=" + std::string(700, 'p') + "\n", "", "", ""},
    };
    for (const AuthCase &c : cases) {
        SCOPED_TRACE(c.name);
        login_ = t_credentials{};
        std::string p = write("velto.auth", c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_auth_file(p.c_str(), &login_), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::string want = c.message;
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, p);
        EXPECT_EQ(out, want);
        if (std::string(c.name) == "a long line is two pieces") {
            EXPECT_EQ(std::string(login_.user), std::string(511, 'u'));
        } else if (std::string(c.name) == "values cut to 511") {
            EXPECT_EQ(std::string(login_.password), std::string(511, 'p'));
        } else {
            EXPECT_STREQ(login_.user, c.user);
            EXPECT_STREQ(login_.password, c.password);
        }
    }
}

TEST_F(Credentials, AuthFileMissing) {
    std::string p = dir_ + "/none";
    strcpy(login_.user, "keep");
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_auth_file(p.c_str(), &login_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error: could not open authentication file '" + p + "'\n");
    EXPECT_STREQ(login_.user, "keep");
}

struct NetrcCase {
    const char *name;
    std::string text;
    const char *host;
    const char *user, *password;  // after starting from "cmd" / "cmdpw"
};

TEST_F(Credentials, Netrc) {
    const NetrcCase cases[] = {
        {"login and password", "machine h.example login bob password se cret\n", "h.example", "bob",
         "se"},
        {"two blanks after machine", "machine  h.example login bob password x\n", "h.example",
         "cmd", "cmdpw"},
        {"login without password", "machine h.example login bob\n", "h.example", "bob", "cmdpw"},
        {"only the first matching line", "machine h.example\nmachine h.example login bob\n",
         "h.example", "cmd", "cmdpw"},
        {"longer name in the file matches", "machine h.example.org login ann password p\n",
         "h.example", "ann", "p"},
        {"other host", "# x\n\nmachine other login bob password x\n", "h.example", "cmd", "cmdpw"},
        {"password before login is not seen", "machine h password x login bob\n", "h", "bob",
         "cmdpw"},
        {"tab does not separate", "machine h login\tbob password x\n", "h", "cmd", "cmdpw"},
        {"CR LF", "machine h login bob password x\r\n", "h", "bob", "x"},
        {"word cut to 511", "machine h login " + std::string(600, 'l') + "\n", "h", nullptr,
         "cmdpw"},
    };
    for (const NetrcCase &c : cases) {
        SCOPED_TRACE(c.name);
        login_ = t_credentials{};
        strcpy(login_.user, "cmd");
        strcpy(login_.password, "cmdpw");
        write(".netrc", c.text);
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_netrc(c.host, &login_), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (c.user)
            EXPECT_STREQ(login_.user, c.user);
        else
            EXPECT_EQ(std::string(login_.user), std::string(511, 'l'));
        EXPECT_STREQ(login_.password, c.password);
    }
}

TEST_F(Credentials, NetrcMissing) {
    EXPECT_EQ(parse_netrc("h", &login_), -1);  // no file
    unsetenv("HOME");
    EXPECT_EQ(parse_netrc("h", &login_), -1);
}

TEST(Base64, EncodesAndAdmits) {
    char out[512];
    unsigned len = 0;
    const struct {
        const char *in, *out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"bob:s3cret", "Ym9iOnMzY3JldA=="},
                 {"\xff\xfe", "//4="}};
    for (const auto &c : cases) {
        ASSERT_EQ(encode_base64(reinterpret_cast<const unsigned char *>(c.in),
                                static_cast<unsigned>(strlen(c.in)), out, sizeof out, &len),
                  0);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(len, strlen(c.out));
    }
    // 378 input bytes need 504 + 2 + 6 = 512 bytes; 379 need 516.
    std::string in(379, 'x');
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
    EXPECT_EQ(encode_base64(p, 378, out, 512, &len), 0);
    EXPECT_EQ(len, 504u);
    out[0] = '!';
    EXPECT_EQ(encode_base64(p, 379, out, 512, &len), -1);
    EXPECT_EQ(out[0], '!');  // nothing written
    EXPECT_EQ(encode_base64(p, 3, out, 5, &len), -1);
    EXPECT_EQ(encode_base64(p, 3, out, 6, &len), 0);
    EXPECT_EQ(encode_base64(nullptr, 0, out, 6, &len), -1);
    EXPECT_EQ(encode_base64(p, 0, out, 6, nullptr), -1);
}

}  // namespace
