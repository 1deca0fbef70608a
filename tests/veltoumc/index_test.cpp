// The update index reader and its line parsers, on real files in a temporary
// folder.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "index.h"
#include "mirror_fixture.h"

namespace {

// Parse an index text; returns what went to standard error.
std::string parse_index(Mirror *m, const std::string &text) {
    std::string p = m->write("admin.ver", text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_new_admin_ver(p.c_str()), 0);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

using Index = Mirror;

TEST_F(Index, KeysSectionsAndWarnings) {
    std::string desc(600, 'd');
    std::string err = parse_index(this,
                                  "build=1\r\n"              // before any section: ignored silently
                                  "[base] trailing\r\n"      // still the base section
                                  "version=5.20 beta 1\r\n"  // rest of line, blanks kept
                                  "date=2026-12-01 noon\r\n"  // a word: up to the blank
                                  "build=  510 junk\r\n"      // blanks skipped, rest ignored
                                  "app_min=x\r\n"             // malformed: no key takes it
                                  "file_auth=1\n"             // LF ends are accepted too
                                  "file=http://h/base.nup\n"
                                  "\n"
                                  "[inc\n"  // no "]": a key line nobody takes
                                  "[inc]\n"
                                  "req_mod=-5\n"
                                  "crc=4294967295\n"
                                  "[]\n"  // a package with an empty name
                                  "app_build=2005\n"
                                  "[VELTO_FOR_LINUX]\n"
                                  "type=VELTO_FOR_BSD extra\n"  // overwrites the name
                                  "description=" +
                                      desc +
                                      "\n"                   // cut into pieces of 511 bytes
                                      "[VELTO_FOR_LINUX]\n"  // a second record of the same name
                                      "language=english\n");
    EXPECT_STREQ(web_base.type, "base_module");
    EXPECT_STREQ(web_base.version, "5.20 beta 1");
    EXPECT_STREQ(web_base.date, "2026-12-01");
    EXPECT_EQ(web_base.build, 510);
    EXPECT_EQ(web_base.app_min, 0);
    EXPECT_EQ(web_base.file_auth, 1);
    EXPECT_STREQ(web_base.file, "http://h/base.nup");
    EXPECT_STREQ(web_inc.type, "incremental_update");
    EXPECT_EQ(web_inc.req_mod, -5);
    EXPECT_EQ(web_inc.crc, 4294967295u);
    ASSERT_EQ(web_nups, 3);
    EXPECT_STREQ(web_nup[0].type, "");
    EXPECT_EQ(web_nup[0].app_build, 2005);
    EXPECT_STREQ(web_nup[1].type, "VELTO_FOR_BSD");
    EXPECT_EQ(strlen(web_nup[1].description), 499u);
    EXPECT_STREQ(web_nup[2].type, "VELTO_FOR_LINUX");
    EXPECT_STREQ(web_nup[2].language, "english");
    EXPECT_EQ(err,
              "warning: could not parse app_min=x\n"
              "warning: could not parse [inc\n"
              "warning: could not parse " +
                  std::string(101, 'd') + "\n");
}

TEST_F(Index, MalformedValuesFallThroughAndLongValuesAreCut) {
    t_nup r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(prs_check_nup("file_auth=1", &r), 0);  // never taken for "file="
    EXPECT_EQ(prs_check_nup("filesize=77", &r), 0);
    EXPECT_EQ(r.file_auth, 1);
    EXPECT_EQ(r.filesize, 77);
    EXPECT_STREQ(r.file, "");
    EXPECT_EQ(prs_check_nup("build=", &r), -1);
    EXPECT_EQ(prs_check_nup("date=   ", &r), -1);
    EXPECT_EQ(prs_check_nup("Build=5", &r), -1);  // keys are case-sensitive
    std::string long_version = "version=" + std::string(200, 'v');
    r.build = 42;
    EXPECT_EQ(prs_check_nup(long_version.c_str(), &r), 0);
    EXPECT_EQ(strlen(r.version), 79u);
    EXPECT_EQ(r.build, 42);  // the neighbour stays intact
    char name[kLineSize];
    EXPECT_EQ(prs_check_section("[BASE]", name), kSectionNup);
    EXPECT_STREQ(name, "BASE");
    EXPECT_EQ(prs_check_section("[inc]x", name), kSectionInc);
    EXPECT_STREQ(name, "incremental_update");
    EXPECT_EQ(prs_check_section("x[a]", name), kSectionNone);
}

// The table grows with the index: more than twenty packages are all kept,
// up to the bound that keeps an index from the network from taking the
// memory it likes; beyond it one warning names the first package left out.
TEST_F(Index, TheTableGrowsUpToItsBoundAndThenWarnsOnce) {
    std::string text;
    for (int i = 0; i < kMaxNups + 2; i++)
        text += "[P" + std::to_string(i) + "]\napp_build=" + std::to_string(i + 1) + "\n";
    std::string err = parse_index(this, text);
    ASSERT_EQ(web_nups, kMaxNups);
    for (int i : {19, 20, 999, kMaxNups - 1}) {
        EXPECT_EQ(web_nup[i].type, "P" + std::to_string(i));
        EXPECT_EQ(web_nup[i].app_build, i + 1);
    }
    EXPECT_EQ(err, "warning: more than " + std::to_string(kMaxNups) + " packages, 'P" +
                       std::to_string(kMaxNups) + "' and any after it left out\n");
}

TEST_F(Index, MissingIndexEmptiesTheTables) {
    web_nups = 3;
    web_base.build = 9;
    EXPECT_EQ(parse_new_admin_ver((dir_ + "none").c_str()), -1);
    EXPECT_EQ(web_nups, 0);
    EXPECT_EQ(web_base.build, 0);
}
