// The update index reader and writer, the mirror scan and payload check, the
// selection rule and the URL handling, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "crc.h"
#include "fetch.h"
#include "index.h"
#include "inventory.h"
#include "settings.h"

namespace {

class Mirror : public testing::Test {
   public:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-upd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        set_default_setup();
        be_quiet = 0;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    std::string write(const std::string &name, const std::string &data) {
        std::string p = dir_ + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }
    std::string read(const std::string &name) {
        std::string out;
        FILE *f = fopen((dir_ + name).c_str(), "rb");
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    std::string dir_;
};

// A package: header lines, the data marker, the payload; crc and filesize
// follow the payload unless the header gives them.
std::string nup(const std::string &header, const std::string &payload, bool auto_sums = true) {
    std::string h = "[update_info]\r\n" + header;
    if (auto_sums) {
        uint32_t crc = c_crc32(payload.data(), static_cast<uint32_t>(payload.size()), 0);
        h += "filesize=" + std::to_string(payload.size()) + "\r\ncrc=" + std::to_string(crc) +
             "\r\n";
    }
    return h + std::string("[update_data]\r\n\x1a\0", 17) + payload;
}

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

TEST_F(Index, MoreThanTwentyPackagesKeepTheFirstAndWarnOnce) {
    std::string text;
    for (int i = 0; i < 23; i++)
        text += "[P" + std::to_string(i) + "]\napp_build=" + std::to_string(i + 1) + "\n";
    std::string err = parse_index(this, text);
    ASSERT_EQ(web_nups, kMaxNups);
    EXPECT_STREQ(web_nup[19].type, "P19");
    EXPECT_EQ(web_nup[19].app_build, 20);
    EXPECT_EQ(err, "warning: more than 20 packages, 'P20' and any after it left out\n");
}

TEST_F(Index, MissingIndexEmptiesTheTables) {
    web_nups = 3;
    web_base.build = 9;
    EXPECT_EQ(parse_new_admin_ver((dir_ + "none").c_str()), -1);
    EXPECT_EQ(web_nups, 0);
    EXPECT_EQ(web_base.build, 0);
}

TEST_F(Mirror, ScanChecksPayloadsAndWritesTheIndex) {
    write("b.NUP", nup("type=base_module\r\nversion=5.20\r\nbuild=500\r\ndate=d1\r\n"
                       "app_min=1\r\napp_opt=2\r\nfile=ignored\r\n",
                       "payload of the base"));
    write("i.nup", nup("type=incremental_update\r\nversion=5.21 x\r\nbuild=505\r\n"
                       "req_mod=500\r\n",
                       "inc") +
                       "trailing bytes are not looked at");
    // Declares more payload than the file holds: damaged.
    write("short.nup",
          nup("type=VELTO_FOR_A\r\napp_build=3000\r\nfilesize=100\r\ncrc=0\r\n", "abc", false));
    write(".nup", nup("type=VELTO_FOR_B\r\napp_build=2001\r\ndisplay_name=B b\r\n"
                      "language=en\r\nplatform=bsd\r\ndescription=all of it\r\n",
                      ""));
    write("far.nup", std::string(1020, ' ') + nup("type=VELTO_FOR_C\r\n", "x"));
    write("notes.txt", nup("type=VELTO_FOR_D\r\n", "x"));
    mkdir((dir_ + "dir.nup").c_str(), 0755);

    testing::internal::CaptureStderr();
    EXPECT_EQ(create_admin_ver(dir_.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: cannot extract information from '" + dir_ + "far.nup'\n");
    EXPECT_EQ(loc_base.invalid, 0);
    ASSERT_EQ(loc_nups, 2);
    const t_nup *a = find_nup_by_name(loc_nups, loc_nup, "VELTO_FOR_A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->invalid, 1);
    EXPECT_EQ(a->app_build, 0);

    int base_size = static_cast<int>(read("b.NUP").size());
    int inc_size = static_cast<int>(read("i.nup").size());
    std::string want_base =
        "[base]\nversion=5.20\nbuild=500\ndate=d1\napp_min=1\napp_opt=2\n"
        "file=%CurrentPath%/b.NUP\nfilesize=" +
        std::to_string(base_size) + "\nfile_auth=0\n\n";
    std::string want_inc =
        "[inc]\nversion=5.21 x\nbuild=505\ndate=\nreq_mod=500\n"
        "file=%CurrentPath%/i.nup\nfilesize=" +
        std::to_string(inc_size) + "\nfile_auth=0\n\n";
    std::string text = read("admin.ver");
    EXPECT_EQ(text.substr(0, want_base.size() + want_inc.size()), want_base + want_inc);
    EXPECT_NE(
        text.find("[VELTO_FOR_B]\ndisplay_name=B b\napp_build=2001\ndate=\nlanguage=en\n"
                  "platform=bsd\nfile=%CurrentPath%/.nup\nfilesize=" +
                  std::to_string(read(".nup").size()) + "\nfile_auth=0\ndescription=all of it\n\n"),
        std::string::npos);
    EXPECT_NE(text.find("[VELTO_FOR_A]\ndisplay_name=\napp_build=0\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "admin.ver").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Mirror, EmptyMirrorGivesEmptySections) {
    EXPECT_EQ(create_admin_ver(dir_.substr(0, dir_.size() - 1).c_str()), 0);  // "/" is added
    EXPECT_EQ(read("admin.ver"),
              "[base]\nversion=\nbuild=0\ndate=\napp_min=0\napp_opt=0\nfile=%CurrentPath%/\n"
              "filesize=0\nfile_auth=0\n\n"
              "[inc]\nversion=\nbuild=0\ndate=\nreq_mod=0\nfile=%CurrentPath%/\n"
              "filesize=0\nfile_auth=0\n\n");
    EXPECT_EQ(parse_local_nups((dir_ + "missing/").c_str()), -1);
}

TEST_F(Mirror, PayloadCheck) {
    t_nup r;
    struct Case {
        const char *name;
        std::string file;
        int32_t filesize;
        uint32_t crc;
        int want;
    };
    std::string big(200000, 'z');
    uint32_t big_crc = c_crc32(big.data(), static_cast<uint32_t>(big.size()), 0);
    const Case cases[] = {
        {"chained over blocks", nup("", big, false), 200000, big_crc, 0},
        {"one byte short", nup("", big.substr(1), false), 200000, big_crc, -1},
        {"wrong crc", nup("", big, false), 200000, big_crc ^ 1, -1},
        {"negative size", nup("", "", false), -1, 0, -1},
        {"empty payload", nup("", "", false), 0, 0, 0},
        {"no data marker", "[update_info]\r\ntype=x\r\n", 0, 0, -1},
        {"data marker beyond the first 64 KiB", nup(std::string(65536, '#') + "\r\n", "", false), 0,
         0, -1},
        // The marker counts when its first 16 bytes lie in the first 64 KiB.
        {"data marker beginning at 65520", nup(std::string(65503, '#') + "\r\n", "", false), 0, 0,
         0},
        {"its payload after the block", nup(std::string(65503, '#') + "\r\n", "abc", false), 3,
         c_crc32("abc", 3, 0), 0},
        {"data marker beginning at 65521", nup(std::string(65504, '#') + "\r\n", "", false), 0, 0,
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = write("p.nup", c.file);
        memset(&r, 0, sizeof r);
        r.filesize = c.filesize;
        r.crc = c.crc;
        EXPECT_EQ(check_nup(&r, p.c_str()), c.want);
    }
}

struct SelectCase {
    const char *name;
    int32_t loc_base, loc_inc, loc_inc_req, web_base, web_inc, web_inc_req;
    bool has_inc;
    bool want_base, want_inc;
};

TEST(Selection, BaseAndIncrementalRule) {
    const SelectCase cases[] = {
        {"worked example: both", 500, 505, 500, 510, 512, 510, true, true, true},
        {"newer incremental only", 500, 505, 500, 500, 508, 500, true, false, true},
        {"same as the mirror", 500, 505, 500, 500, 505, 500, true, false, false},
        {"empty mirror", 0, 0, 0, 500, 505, 500, true, true, true},
        {"mirror's inc not for its base", 500, 600, 400, 500, 505, 500, true, false, true},
        {"server inc for another base", 500, 505, 500, 500, 505, 490, true, true, false},
        {"no [inc] section: base not marked", 500, 0, 0, 500, 0, 0, false, false, false},
    };
    for (const SelectCase &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&loc_base, 0, sizeof loc_base);
        memset(&loc_inc, 0, sizeof loc_inc);
        memset(&web_base, 0, sizeof web_base);
        memset(&web_inc, 0, sizeof web_inc);
        loc_nups = web_nups = 0;
        loc_base.build = c.loc_base;
        loc_inc.build = c.loc_inc;
        loc_inc.req_mod = c.loc_inc_req;
        strcpy(web_base.type, "base_module");
        web_base.build = c.web_base;
        if (c.has_inc) strcpy(web_inc.type, "incremental_update");
        web_inc.build = c.web_inc;
        web_inc.req_mod = c.web_inc_req;
        int n = mark_needed_nups(0, nullptr);
        EXPECT_EQ(web_base.needed, c.want_base);
        EXPECT_EQ(web_inc.needed, c.want_inc);
        EXPECT_EQ(n, c.want_base + c.want_inc);
    }
}

TEST(Selection, EnvironmentPackagesByName) {
    memset(&loc_base, 0, sizeof loc_base);
    memset(&loc_inc, 0, sizeof loc_inc);
    memset(&web_base, 0, sizeof web_base);
    memset(&web_inc, 0, sizeof web_inc);
    memset(web_nup, 0, sizeof web_nup);
    memset(loc_nup, 0, sizeof loc_nup);
    strcpy(web_nup[0].type, "VELTO_FOR_WIN");  // a prefix of a longer name matches
    web_nup[0].app_build = 2005;
    strcpy(web_nup[1].type, "VELTO_FOR_LINUX");
    web_nup[1].app_build = 2005;
    strcpy(web_nup[2].type, "VELTO_FOR_BSD");
    web_nup[2].app_build = 2005;
    web_nups = 3;
    strcpy(loc_nup[0].type, "VELTO_FOR_BSD");
    loc_nup[0].app_build = 2005;
    loc_nups = 1;
    char n1[] = "velto_for_linux", n2[] = "VELTO_FOR_LINUX", n3[] = "VELTO_FOR_WIN98_SLOVAK",
         n4[] = "VELTO_FOR_BSD", n5[] = "", n6[] = "VELTO_FOR_MAC";
    char *names[] = {n1, n2, n3, n4, n5, n6};
    testing::internal::CaptureStderr();
    EXPECT_EQ(mark_needed_nups(6, names), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: package '' not found\nwarning: package 'VELTO_FOR_MAC' not found\n");
    EXPECT_TRUE(web_nup[0].needed);
    EXPECT_TRUE(web_nup[1].needed);
    EXPECT_FALSE(web_nup[2].needed);
}

struct UrlCase {
    const char *url;
    int result;
    const char *server, *path, *file;
};

TEST(Urls, ExpandAndSplit) {
    set_default_setup();
    strcpy(setup.current_path, "http://h:8080/upd_info/");
    strcpy(setup.current_disk, "http://h:8080/");
    const UrlCase cases[] = {
        {"%CurrentPath%/mod_base.nup", 0, "h:8080", "/upd_info/", "mod_base.nup"},
        {"%currentpath%mod_base.nup", 0, "h:8080", "/upd_info", "mod_base.nup"},
        {"%CURRENTDISK%a/b.nup", 0, "h:8080", "/a", "b.nup"},
        {"%CurrentDisk%%CurrentPath%", 0, "h:8080", "/http://h:8080/upd_info/", ""},
        {"http://h/a/b/", 0, "h", "/a/b/", ""},
        {"http://h/mod_base.nup", 0, "h", "/mod_base.nup", ""},
        {"http://h", 0, "h", "/", ""},
        {"http://h/100%/x.nup", 0, "h", "/100%", "x.nup"},
        {"ftp://h/x.nup", -1, "", "", ""},
        {"HTTP://h/x.nup", -1, "", "", ""},
        {"", -1, "", "", ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        char server[kUrlPartSize] = "", path[kUrlPartSize] = "", file[kUrlPartSize] = "";
        int r = parse_url(c.url, server, path, file);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(server, c.server);
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(file, c.file);
    }
    std::string long_url = "http://h/" + std::string(300, 'a') + "/x.nup";
    char server[kUrlPartSize] = "", path[kUrlPartSize] = "", file[kUrlPartSize] = "";
    EXPECT_EQ(parse_url(long_url.c_str(), server, path, file), -1);  // refused, not cut
    char small[8];
    EXPECT_EQ(replace_variables("%CurrentDisk%", small, sizeof small), -1);
    EXPECT_STREQ(small, "http://");
}

TEST(Urls, ServerSetting) {
    struct Case {
        const char *setting, *server, *path;
    };
    const Case cases[] = {
        {"update.example", "update.example", "/"},
        {"http://127.0.0.1:8080/mirror", "127.0.0.1:8080", "/mirror"},
        {"host/a/b/", "host", "/a/b/"},
        {"http://", "", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        char server[64], path[64];
        get_server_from_url(c.setting, server, sizeof server);
        get_path_from_url(c.setting, path, sizeof path);
        EXPECT_STREQ(server, c.server);
        EXPECT_STREQ(path, c.path);
    }
}
