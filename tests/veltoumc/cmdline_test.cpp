// The option parser, as one table of command lines with the settings,
// parameter marks, result and message each must give.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "settings.h"

namespace {

struct ParseCase {
    const char *name;
    std::vector<const char *> words;  // after the program name
    int result;                       // 0: a complete pass (argc)
    const char *message;              // on standard output
    const char *marks;                // one '1' or '0' per word, program name included
    const char *flags;                // "qvtch" as set, '-' for off
    const char *server;
    const char *user;
};

const char kHost[] = VELTO_UPDATE_SERVER;

const ParseCase kCases[] = {
    {"grouped switches", {"-qv"}, 0, "", "00", "qv---", kHost, ""},
    {"switch then letter with argument", {"-qs", "host"}, 0, "", "000", "q----", "host", ""},
    {"detached argument", {"-s", "host"}, 0, "", "000", "-----", "host", ""},
    {"attached argument is not read as options", {"-sqv"}, 0, "", "00", "-----", "qv", ""},
    {"-sq then a parameter", {"-sq", "mirror"}, 0, "", "001", "-----", "q", ""},
    {"argument that looks like an option", {"-s", "-q"}, 0, "", "000", "-----", "-q", ""},
    {"long option with argument", {"--server", "host"}, 0, "", "000", "-----", "host", ""},
    {"long argument may begin with a dash",
     {"--user", "--quiet"},
     0,
     "",
     "000",
     "-----",
     kHost,
     "--quiet"},
    {"long switches",
     {"--query", "--verbose", "--quiet", "--check", "--help"},
     0,
     "",
     "000000",
     "qvtch",
     kHost,
     ""},
    {"short switches", {"-t", "-c", "-h"}, 0, "", "0000", "--tch", kHost, ""},
    {"no argument after =: the whole word is echoed",
     {"--server=host"},
     1,
     "illegal option: '--server=host'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"a switch with = is echoed whole too",
     {"--user=bob", "--query=1"},
     1,
     "illegal option: '--user=bob'\nillegal option: '--query=1'\n",
     "000",
     "-----",
     kHost,
     ""},
    {"long names are case-sensitive",
     {"--Query"},
     1,
     "illegal option: '--Query'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"no abbreviations",
     {"--serv", "x"},
     1,
     "illegal option: '--serv'\n",
     "001",
     "-----",
     kHost,
     ""},
    {"lone double dash", {"--", "mirror"}, 1, "illegal option: '--'\n", "001", "-----", kHost, ""},
    {"short letter needs argument",
     {"-q", "-s"},
     1,
     "option requires argument: 's'\n",
     "000",
     "q----",
     kHost,
     ""},
    {"long option needs argument",
     {"--user"},
     1,
     "option requires argument: '--user'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"parameter after the illegal letter is still marked",
     {"-x", "mirror"},
     1,
     "illegal option: 'x'\n",
     "001",
     "-----",
     kHost,
     ""},
    {"switch after the illegal letter is still set",
     {"mirror", "-x", "-q"},
     1,
     "illegal option: 'x'\n",
     "0100",
     "q----",
     kHost,
     ""},
    {"illegal letter inside a group, the letters after it still count",
     {"-qxv"},
     1,
     "illegal option: 'x'\n",
     "00",
     "qv---",
     kHost,
     ""},
    {"every error is reported, options after them still count",
     {"-x", "--bad", "-u", "bob", "mirror", "-Zs", "host", "A"},
     1,
     "illegal option: 'x'\nillegal option: '--bad'\nillegal option: 'Z'\n",
     "000001001",
     "-----",
     "host",
     "bob"},
    {"letters are case-sensitive", {"-Q"}, 1, "illegal option: 'Q'\n", "00", "-----", kHost, ""},
    {"lone dash is ignored", {"-", "mirror", "A"}, 0, "", "0011", "-----", kHost, ""},
    {"mixed order", {"mirror", "-s", "h", "A", "--quiet", "B"}, 0, "", "0100101", "--t--", "h", ""},
    {"last value wins", {"-u", "ann", "-ubob"}, 0, "", "0000", "-----", kHost, "bob"},
    {"password after = is not echoed",
     {"--password=secret"},
     1,
     "illegal option: '--password=***'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"misspelt password option is not echoed either",
     {"--passwd=secret"},
     1,
     "illegal option: '--passwd=***'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"only the first = starts the value",
     {"--x=a=b"},
     1,
     "illegal option: '--x=***'\n",
     "00",
     "-----",
     kHost,
     ""},
    {"empty name and value", {"--="}, 1, "illegal option: '--=***'\n", "00", "-----", kHost, ""},
};

std::string flags_of(const t_setup &s) {
    std::string f = "-----";
    if (s.query) f[0] = 'q';
    if (s.verbose) f[1] = 'v';
    if (s.quiet) f[2] = 't';
    if (s.check) f[3] = 'c';
    if (s.help) f[4] = 'h';
    return f;
}

// The program name and words as a writable argv (the parser overwrites
// secrets in it); the pointers point into words, which must outlive them.
std::vector<char *> Argv(std::vector<std::string> *words, const std::vector<std::string> &after) {
    words->assign(1, "veltoumc");
    words->insert(words->end(), after.begin(), after.end());
    std::vector<char *> argv;
    for (std::string &w : *words)
        argv.push_back(&w[0]);
    return argv;
}

TEST(ParseCmdline, Table) {
    for (const ParseCase &c : kCases) {
        SCOPED_TRACE(c.name);
        t_setup s;
        set_default_setup(&s);
        std::vector<std::string> words;
        std::vector<char *> argv = Argv(&words, {c.words.begin(), c.words.end()});
        int argc = static_cast<int>(argv.size());
        std::vector<char> marks(argv.size(), 7);
        testing::internal::CaptureStdout();
        int r = parse_cmdline(argc, argv.data(), marks.data(), &s);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result ? c.result : argc);
        EXPECT_EQ(out, c.message);
        std::string got_marks;
        for (char m : marks)
            got_marks += static_cast<char>('0' + m);
        EXPECT_EQ(got_marks, c.marks);
        EXPECT_EQ(flags_of(s), c.flags);
        EXPECT_STREQ(s.server, c.server);
        EXPECT_STREQ(s.login.user, c.user);
    }
}

TEST(ParseCmdline, NullMarksAndAllTextOptions) {
    t_setup s;
    set_default_setup(&s);
    char password[] = "pw";
    char *argv[] = {const_cast<char *>("veltoumc"),
                    const_cast<char *>("-fplist"),
                    const_cast<char *>("-a"),
                    const_cast<char *>("auth"),
                    const_cast<char *>("--password"),
                    password,
                    const_cast<char *>("-kkeys.pub"),
                    const_cast<char *>("--cacert"),
                    const_cast<char *>("ca.pem"),
                    const_cast<char *>("--proxy"),
                    const_cast<char *>("http://p:3128"),
                    const_cast<char *>("--noproxy"),
                    const_cast<char *>("--signed-index"),
                    const_cast<char *>("mirror")};
    EXPECT_EQ(parse_cmdline(14, argv, nullptr, &s), 14);
    EXPECT_EQ(s.signed_index, 1);
    EXPECT_STREQ(s.pubkey, "keys.pub");
    EXPECT_STREQ(s.readfrom, "plist");
    EXPECT_STREQ(s.authfile, "auth");
    EXPECT_STREQ(s.login.password, "pw");
    EXPECT_STREQ(s.login.user, "");
    EXPECT_STREQ(s.net.cacert, "ca.pem");
    EXPECT_STREQ(s.net.proxy, "http://p:3128");
    EXPECT_EQ(s.net.noproxy, 1);
    EXPECT_EQ(flags_of(s), "-----");
}

TEST(ParseCmdline, LongArgumentsAreCutToTheField) {
    t_setup s;
    set_default_setup(&s);
    std::string user(600, 'u'), server(2000, 's');
    std::string attached = "-s" + server;
    char *argv[] = {const_cast<char *>("veltoumc"), const_cast<char *>("-u"), &user[0],
                    &attached[0]};
    EXPECT_EQ(parse_cmdline(4, argv, nullptr, &s), 4);
    EXPECT_EQ(std::string(s.login.user), std::string(511, 'u'));
    EXPECT_EQ(std::string(s.server), std::string(1023, 's'));
    EXPECT_STREQ(s.login.password, "");  // the field after it is untouched
}

// What is secret is overwritten in argv as soon as it is copied, so that
// the process list of other users no longer shows it: a password in every
// form it can be given, the credentials of a proxy URL, and the value of a
// misspelt long option. The settings keep what was given.
TEST(ParseCmdline, SecretsAreOverwrittenInArgv) {
    const struct {
        const char *name;
        std::vector<std::string> words, after;  // after the program name
        const char *password, *proxy;
    } cases[] = {
        {"detached", {"-p", "s3cret"}, {"-p", "******"}, "s3cret", ""},
        {"attached", {"-ps3cret"}, {"-p******"}, "s3cret", ""},
        {"after a switch", {"-tps3cret"}, {"-tp******"}, "s3cret", ""},
        {"long", {"--password", "s3cret"}, {"--password", "******"}, "s3cret", ""},
        {"empty", {"-p", ""}, {"-p", ""}, "", ""},
        {"given twice", {"-p", "one", "-ptwo"}, {"-p", "***", "-p***"}, "two", ""},
        {"longer than the field",
         {"-p", std::string(600, 'x')},
         {"-p", std::string(600, '*')},
         nullptr,
         ""},
        {"proxy credentials",
         {"--proxy", "http://bob:s3cret@proxy.lan:3128/"},
         {"--proxy", "http://**********@proxy.lan:3128/"},
         "",
         "http://bob:s3cret@proxy.lan:3128/"},
        {"proxy without scheme, '@' in the password",
         {"--proxy", "bob:s@cret@proxy"},
         {"--proxy", "**********@proxy"},
         "",
         "bob:s@cret@proxy"},
        {"proxy without credentials",
         {"--proxy", "http://proxy:3128/a@b"},
         {"--proxy", "http://proxy:3128/a@b"},
         "",
         "http://proxy:3128/a@b"},
        {"misspelt long option", {"--passwd=s3cret"}, {"--passwd=******"}, "", ""},
        {"public option with =", {"--server=host"}, {"--server=host"}, "", ""},
        {"secret option with =", {"--password=s3cret", "--proxy=http://u:p@h"},
         {"--password=******", "--proxy=************"}, "", ""},
        {"nothing else", {"-u", "bob", "-s", "host"}, {"-u", "bob", "-s", "host"}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t_setup s;
        set_default_setup(&s);
        std::vector<std::string> words;
        std::vector<char *> argv = Argv(&words, c.words);
        testing::internal::CaptureStdout();
        parse_cmdline(static_cast<int>(argv.size()), argv.data(), nullptr, &s);
        testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < c.after.size(); i++)
            EXPECT_STREQ(argv[i + 1], c.after[i].c_str()) << "word " << i + 1;
        if (c.password) {
            EXPECT_STREQ(s.login.password, c.password);
        }
        EXPECT_STREQ(s.net.proxy, c.proxy);
    }
}

}  // namespace
