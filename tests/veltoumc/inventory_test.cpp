// The mirror scan and payload check, the mirror's index and the selection
// rule, on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "crc.h"
#include "fileutil.h"
#include "index.h"
#include "inventory.h"
#include "mirror_fixture.h"

namespace {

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

}  // namespace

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
    const t_nup *a = find_nup_by_name(loc_nups, loc_nup.rec, "VELTO_FOR_A");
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

// A package checked as it is received gives the verdict and the header a
// check of the file gives, whatever blocks it came in, and the run takes
// them without reading the file again (here its bytes are changed, size and
// times kept, after it was received); one whose header cannot be read from
// its first 64 KiB is left to the check that reads it.
TEST_F(Mirror, APackageCheckedAsItComesIsTakenAsAReadingCheckFindsIt) {
    std::string big(200000, '\0');
    uint32_t x = 3;
    for (char &c : big)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string good = nup("type=VELTO_FOR_R\r\napp_build=7\r\n", big);
    std::string flipped = good;
    flipped[good.size() / 2] ^= 1;
    std::string pad(65503 - 22, '#');  // with the header marker line, the data marker at 65520
    const struct {
        const char *name;
        std::string file;
        bool remembered;
    } cases[] = {
        {"intact, in many blocks", good, true},
        {"bytes after the payload", good + "trailing", true},
        {"a payload byte changed", flipped, true},
        {"one byte short", good.substr(0, good.size() - 1), true},
        {"size larger than what follows", nup("filesize=300000\r\ncrc=0\r\n", big, false), true},
        {"negative size", nup("filesize=-1\r\n", "x", false), true},
        {"empty payload", nup("type=VELTO_FOR_E\r\n", ""), true},
        {"data marker at the end of the first block", nup(pad + "\r\n", "abc"), true},
        {"data marker beyond the first block", nup(std::string(70000, '#') + "\r\n", "abc"), false},
        {"no header marker", "just some bytes", false},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "r" + std::to_string(i++) + ".nup";
        std::string p = write(name, c.file);
        std::unique_ptr<t_receive_check> rc(new t_receive_check);
        receive_check_begin(rc.get());
        for (size_t at = 0; at < c.file.size(); at += 7919) {
            size_t n = std::min<size_t>(7919, c.file.size() - at);
            rc->watch.see(rc->watch.context, static_cast<off_t>(at), c.file.data() + at, n);
        }
        receive_check_end(rc.get(), p.c_str());
        // What a check that reads the file finds, in a file of its own.
        t_nup want, got;
        int r_want = prs_extract_nup_info(write("c" + name, c.file).c_str(), &want);
        if (c.remembered) {
            struct stat st;
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            write(name, std::string(c.file.size(), 'g'));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
        int r_got = prs_extract_nup_info(p.c_str(), &got);
        EXPECT_EQ(r_got, r_want);
        if (r_want == 0) {
            EXPECT_EQ(got.invalid, want.invalid);
            EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
        }
    }
}

// Packages are checked several at once before the scan: each record still
// carries its own file's result, damaged or intact, in a mirror of many,
// and the table holds them all.
TEST_F(Mirror, ManyPackagesEachWithItsOwnResult) {
    const int kPackages = 40;
    for (int i = 0; i < kPackages; i++) {
        std::string type = "VELTO_FOR_P" + std::to_string(i);
        std::string p = nup("type=" + type + "\r\napp_build=" + std::to_string(2000 + i) + "\r\n",
                            std::string(70000 + i, static_cast<char>('a' + i % 26)));
        if (i % 3 == 0) p[p.size() - 1] ^= 1;
        write("p" + std::to_string(i) + ".nup", p);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_local_nups(dir_.c_str()), kPackages);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(loc_nups, kPackages);
    for (int i = 0; i < loc_nups; i++) {
        SCOPED_TRACE(loc_nup[i].file);
        int n = atoi(loc_nup[i].file + 1);
        EXPECT_EQ(loc_nup[i].type, "VELTO_FOR_P" + std::to_string(n));
        EXPECT_EQ(loc_nup[i].invalid, n % 3 == 0 ? 1 : 0);
        EXPECT_EQ(loc_nup[i].app_build, n % 3 == 0 ? 0 : 2000 + n);
    }
}

// A package that makes up most of the mirror is checked in parts on all
// threads at once, the parts' CRCs joined: the verdict is the one a check
// of the whole gives, wherever the damage lies and whatever follows the
// payload. The small package beside it is checked whole.
TEST_F(Mirror, ALargePackageCheckedInPartsHasTheWholeVerdict) {
    std::string payload(23u << 20, '\0');
    uint32_t x = 7;
    for (char &c : payload)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::string good = nup("type=base_module\r\nbuild=510\r\n", payload);
    const struct {
        const char *what;
        size_t flip;  // the byte changed, from the end of the file; 0 for none
        size_t cut;   // bytes cut from the end
        const char *after;
        int invalid;
    } cases[] = {
        {"intact", 0, 0, "", 0},
        {"bytes after the payload", 0, 0, "trailing", 0},
        {"damaged in its first part", payload.size() - 5, 0, "", 1},
        {"damaged in its middle", payload.size() / 2, 0, "", 1},
        {"damaged in its last byte", 1, 0, "", 1},
        {"cut short by a byte", 0, 1, "", 1},
        {"cut short by a part", 0, 6u << 20, "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = good.substr(0, good.size() - c.cut) + c.after;
        if (c.flip) file[good.size() - c.flip] ^= 0x40;
        write("mod_base.nup", file);
        write("small.nup", nup("type=VELTO_FOR_S\r\napp_build=7\r\n", "small"));
        EXPECT_EQ(parse_local_nups(dir_.c_str()), 2);
        EXPECT_EQ(loc_base.invalid, c.invalid);
        EXPECT_EQ(loc_base.build, c.invalid ? 0 : 510);
        ASSERT_EQ(loc_nups, 1);
        EXPECT_EQ(loc_nup[0].invalid, 0);
    }
}

// A package checked once in a run is not read again while its file stays
// the same (device, inode, size, modification time); any of them changed,
// it is read and checked afresh.
TEST_F(Mirror, PayloadCheckedOncePerFileAndRun) {
    const std::string good = nup("type=VELTO_FOR_A\r\napp_build=3000\r\n", "payload");
    std::string bad = good;
    bad[bad.size() - 1] ^= 1;
    enum Change { kBytes, kTime, kSize, kReplaced };
    const struct {
        const char *name;
        Change change;
        int invalid;  // after the change
    } cases[] = {
        {"bytes changed, size and time kept", kBytes, 0},
        {"modification time changed", kTime, 1},
        {"size changed", kSize, 1},
        {"replaced by another file", kReplaced, 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "p" + std::to_string(n++) + ".nup";
        std::string p = write(name, good);
        t_nup r;
        ASSERT_EQ(prs_extract_nup_info(p.c_str(), &r), 0);
        EXPECT_EQ(r.invalid, 0);

        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        if (c.change == kReplaced) {
            write(name + ".new", bad);
            ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
        } else {
            UniqueFile f(fopen(p.c_str(), "r+b"));  // in place: the inode stays
            ASSERT_TRUE(f.valid());
            std::string data = c.change == kSize ? bad + "x" : bad;
            fwrite(data.data(), 1, data.size(), f.get());
        }
        if (c.change == kTime) st.st_mtim.tv_sec -= 10;
        const struct timespec times[2] = {st.st_mtim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

        ASSERT_EQ(prs_extract_nup_info(p.c_str(), &r), 0);
        EXPECT_EQ(r.invalid, c.invalid);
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
    for (int i = 0; i < 3; i++) {
        memset(nup_table_slot(&web_nup, i), 0, sizeof(t_nup));
        memset(nup_table_slot(&loc_nup, i), 0, sizeof(t_nup));
    }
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
