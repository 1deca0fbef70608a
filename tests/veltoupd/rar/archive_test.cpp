// The RAR reader's header walk on archives made by the test writer:
// statuses, names, data and the checks, for both formats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rar/archive.h"
#include "rar/extract.h"
#include "rar_test_util.h"
#include "rar_writer.h"

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

TEST_F(RarTest, OpenRefusesWhatIsNotARar1Or2Archive) {
    std::string rar2 = rar_build(t_rar_spec());
    t_rar_spec old;
    old.format = 1;
    t_rar_spec enc;
    enc.main_flags = 0x80;
    std::string encrypted_headers = rar_build(enc);
    struct {
        const char *what;
        std::string bytes;
        int want;
    } cases[] = {
        {"empty file", "", RAR_ST_NOT_RAR},
        {"six bytes of the marker", rar2.substr(0, 6), RAR_ST_NOT_RAR},
        {"marker only", rar2.substr(0, 7), RAR_ST_NOT_RAR},
        {"main header cut short", rar2.substr(0, 19), RAR_ST_NOT_RAR},
        {"RAR 5 marker", std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(40, '\0'),
         RAR_ST_NOT_RAR},
        {"other bytes after Rar!", std::string("Rar!\x1A\x08\x00", 7) + rar2.substr(7),
         RAR_ST_NOT_RAR},
        {"archive further into the file", "MZ" + rar2, RAR_ST_NOT_RAR},
        {"plain text", "just some text, not an archive", RAR_ST_NOT_RAR},
        {"RAR 2.x, no entries", rar2, RAR_ST_OK},
        {"RAR 2.x with encrypted headers", encrypted_headers, RAR_ST_NOT_RAR},
        {"RAR 1.x, no entries", rar_build(old), RAR_ST_OK},
    };
    for (auto &c : cases) {
        UniqueFd fd(open(Put(c.bytes).c_str(), O_RDONLY));
        t_rar_arch *h = nullptr;
        EXPECT_EQ(rar_open(fd.get(), &h), c.want) << c.what;
        rar_close(h);
    }
}

TEST_F(RarTest, OldMainHeaderWithMoreThan16ExtraBytesIsRefused) {
    t_rar_spec s;
    s.format = 1;
    s.main_extra = 16;
    s.entries.push_back(rar_file("A.TXT", "abc"));
    t_walk w = Walk(Put(rar_build(s)));
    EXPECT_EQ(w.names, std::vector<std::string>{"A.TXT"});
    s.main_extra = 17;
    EXPECT_EQ(Walk(Put(rar_build(s))).end, RAR_ST_NOT_RAR);
}

class RarFormats : public RarTest, public ::testing::WithParamInterface<int> {};

// Names stay exactly as stored; what would leave the destination is the
// caller's to refuse, and rar_name_leaves_dest tells it.
TEST_P(RarFormats, WalkYieldsEntriesInOrderThenEnd) {
    t_rar_spec s;
    s.format = GetParam();
    std::string big = Pattern(1048576 + 40000);
    s.entries = {rar_file("readme.txt", "hello\r\n"),
                 rar_dir("bin"),
                 rar_file("bin/velto", big),
                 rar_file("DOS\\PATH.TXT", "x"),
                 rar_file("../escape", "e"),
                 rar_file("/etc/abs", "a"),
                 rar_file("empty", ""),
                 rar_dir(std::string("uni\0\x02\x01", 6))};  // with a Unicode form
    t_walk w = Walk(Put(rar_build(s)));
    EXPECT_EQ(w.names,
              (std::vector<std::string>{"readme.txt", "bin\\", "bin/velto", "DOS\\PATH.TXT",
                                        "../escape", "/etc/abs", "empty", "uni\\"}));
    EXPECT_EQ(w.extract, std::vector<int>(8, RAR_ST_OK));
    ASSERT_EQ(w.data.size(), 8u);
    EXPECT_EQ(w.data[0], "hello\r\n");
    EXPECT_EQ(w.data[1], "");  // a directory entry writes nothing
    EXPECT_TRUE(w.data[2] == big) << "size " << w.data[2].size();
    EXPECT_EQ(w.data[3], "x");
    EXPECT_EQ(w.data[6], "");
    EXPECT_EQ(w.end, RAR_ST_END);
}

TEST_P(RarFormats, SkippedEntriesAreSteppedOver) {
    t_rar_spec s;
    s.format = GetParam();
    s.entries = {rar_file("one", Pattern(40000)), rar_file("two", "second"),
                 rar_file("three", "third")};
    UniqueFd fd(open(Put(rar_build(s)).c_str(), O_RDONLY));
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
    char name[RAR_NAME_BUF];
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    ASSERT_EQ(rar_next_file(h, nullptr), RAR_ST_OK);  // "two", name not wanted
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    EXPECT_STREQ(name, "three");
    UniqueFd out(open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(rar_extract_current(h, out.get()), RAR_ST_OK);
    EXPECT_EQ(Slurp(out.get()), "third");
    EXPECT_EQ(rar_next_file(h, name), RAR_ST_END);
    rar_close(h);
}

// Every damage ends the walk with its own status; "at" is the entry whose
// header read (or extraction) reports it.
TEST_P(RarFormats, DamageGivesItsStatus) {
    const int format = GetParam();
    struct t_case {
        const char *what;
        void (*spoil)(t_rar_spec &, std::string &);
        int rar1, rar2;        // expected final status per format (-1: not for it)
        size_t names;          // entries read before the end
        bool full_data_first;  // entry 1 written out whole before its status
    };
    static const t_case cases[] = {
        {"altered data", [](t_rar_spec &s, std::string &) { s.entries[1].alter_data = true; },
         RAR_ST_CHECK, RAR_ST_CHECK, 2, true},
        {"bad header CRC", [](t_rar_spec &s, std::string &) { s.entries[1].bad_header_crc = true; },
         -1, RAR_ST_CORRUPT, 1, false},
        {"header size below 20", [](t_rar_spec &s, std::string &) { s.entries[1].head_size = 19; },
         RAR_ST_HEADER_SIZE, RAR_ST_HEADER_SIZE, 1, false},
        {"packed size of 2^31",
         [](t_rar_spec &s, std::string &) { s.entries[1].pack_size = 0x80000000LL; },
         RAR_ST_CORRUPT, RAR_ST_CORRUPT, 1, false},
        {"name longer than 1024",
         [](t_rar_spec &s, std::string &) { s.entries[1].name = std::string(1025, 'n'); }, -1,
         RAR_ST_CORRUPT, 1, false},
        {"unpacked size larger than stored",
         [](t_rar_spec &s, std::string &) { s.entries[1].unp_size = 100; }, RAR_ST_CHECK,
         RAR_ST_CHECK, 2, false},
        {"cut in the data",
         [](t_rar_spec &s, std::string &b) {
             s.end_block = false;
             b = rar_build(s);
             b.resize(b.size() - 4);
         },
         RAR_ST_CORRUPT, RAR_ST_CORRUPT, 2, false},
        {"cut in the name",
         [](t_rar_spec &s, std::string &b) {
             s.end_block = false;
             b = rar_build(s);
             b.resize(b.size() - s.entries[1].data.size() - 2);
         },
         RAR_ST_CORRUPT, RAR_ST_CORRUPT, 1, false},
        {"cut in the fixed header",
         [](t_rar_spec &s, std::string &b) {
             s.end_block = false;
             b = rar_build(s);
             b.resize(b.size() - s.entries[1].data.size() - s.entries[1].name.size() - 10);
         },
         RAR_ST_CORRUPT, RAR_ST_CORRUPT, 1, false},
        {"multi-volume: end of the volume",
         [](t_rar_spec &s, std::string &) { s.main_flags |= 0x01; }, RAR_ST_VOLUME, RAR_ST_VOLUME,
         2, false},
        {"multi-volume: entry continues in the next volume",
         [](t_rar_spec &s, std::string &) {
             s.main_flags |= 0x01;
             s.entries[1].flags |= 0x02;
             s.entries[1].unp_size = 20;
         },
         RAR_ST_VOLUME, RAR_ST_VOLUME, 2, false},
        {"encrypted entry", [](t_rar_spec &s, std::string &) { s.entries[1].flags |= 0x04; }, -2,
         -2, 2, false},
    };
    for (const t_case &c : cases) {
        int want = format == 1 ? c.rar1 : c.rar2;
        if (want == -1) continue;
        t_rar_spec s;
        s.format = format;
        s.entries = {rar_file("first.txt", "first"), rar_file("second.txt", "second data")};
        std::string bytes;
        c.spoil(s, bytes);
        if (bytes.empty()) bytes = rar_build(s);
        t_walk w = Walk(Put(bytes));
        if (want == -2) {
            EXPECT_NE(w.end, RAR_ST_OK) << c.what;
            EXPECT_NE(w.end, RAR_ST_END) << c.what;
        } else {
            EXPECT_EQ(w.end, want) << c.what;
        }
        EXPECT_EQ(w.names.size(), c.names) << c.what;
        if (!w.data.empty()) {
            EXPECT_EQ(w.data[0], "first") << c.what;
        }
        if (c.full_data_first && w.data.size() == 2) {
            EXPECT_EQ(w.data[1].size(), s.entries[1].data.size()) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rar, RarFormats, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == 1 ? std::string("Rar1") : std::string("Rar2");
                         });

TEST_F(RarTest, Rar1ArchiveEndsAtEndOfFileRar2AtAnyOtherBlock) {
    t_rar_spec s;
    s.entries = {rar_file("a", "aaa")};
    s.end_block = false;
    EXPECT_EQ(Walk(Put(rar_build(s))).end, RAR_ST_END);
    s.end_block = true;
    EXPECT_EQ(Walk(Put(rar_build(s))).end, RAR_ST_END);
    s.format = 1;
    t_walk w = Walk(Put(rar_build(s)));
    EXPECT_EQ(w.names.size(), 1u);
    EXPECT_EQ(w.end, RAR_ST_END);
}

// Later archivers cover the whole header with its CRC, RAR 1.5 only bytes
// 2..31 and the name; both are accepted, a header matching neither is not.
TEST_F(RarTest, HeaderCrcOverEitherSpanIsAccepted) {
    for (int name_only = 0; name_only < 2; name_only++) {
        for (int bad = 0; bad < 2; bad++) {
            t_rar_spec s;
            t_rar_entry e = rar_file("f.txt", "data");
            e.extra = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
            e.crc_name_only = name_only;
            e.bad_header_crc = bad;
            s.entries = {e, rar_file("g.txt", "more")};
            t_walk w = Walk(Put(rar_build(s)));
            if (bad) {
                EXPECT_EQ(w.end, RAR_ST_CORRUPT) << name_only;
                EXPECT_TRUE(w.names.empty());
            } else {
                EXPECT_EQ(w.names, (std::vector<std::string>{"f.txt", "g.txt"})) << name_only;
                EXPECT_EQ(w.data, (std::vector<std::string>{"data", "more"}));
                EXPECT_EQ(w.end, RAR_ST_END);
            }
        }
    }
}

// Blocks of other kinds between file headers are stepped over: an owner
// record after each file must not hide the files that follow. The archive
// ends at the end of the file or at its end block; anything else that
// cannot be measured is damage, not an end.
TEST_F(RarTest, OtherBlocksBetweenFilesAreSteppedOver) {
    t_rar_spec s;
    s.entries = {rar_file("one", "1111"), rar_file("two", "2222"), rar_file("three", "3")};
    s.entries[0].block_after = rar_block(0x77, 0, std::string("\x03\x01owner\0group", 14));
    s.entries[1].block_after = rar_block(0x75, 0, "");
    s.entries[2].block_after = rar_block(0x7A, 0, "service data");
    t_walk w = Walk(Put(rar_build(s)));
    EXPECT_EQ(w.names, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(w.data, (std::vector<std::string>{"1111", "2222", "3"}));
    EXPECT_EQ(w.end, RAR_ST_END);

    s.end_block = false;
    const struct {
        const char *what;
        std::string after_last;
        int end;
        size_t names;
    } tails[] = {
        {"nothing: the end of the file", "", RAR_ST_END, 3},
        {"junk", std::string(40, '\x55'), RAR_ST_CORRUPT, 3},
        {"a block of 3 bytes", std::string("\0\0\x77\0\0\x03\0", 7) + std::string(30, '\0'),
         RAR_ST_CORRUPT, 3},
        {"a header cut short", std::string("\0\0\x77\0", 4), RAR_ST_CORRUPT, 3},
        {"an end block, then junk", std::string("\0\0\x7b\0\x40\x07\0", 7) + "junk",
         RAR_ST_END, 3},
        {"an unknown type with its data size", rar_block(0x7e, 0, "unknown data"),
         RAR_ST_END, 3},
        {"an unknown type without one", rar_block(0x7e, 0, ""), RAR_ST_CORRUPT, 3},
        {"a block whose data runs past the end",
         rar_block(0x7a, 0, "service").substr(0, 14), RAR_ST_CORRUPT, 3},
    };
    for (const auto &t : tails) {
        s.entries[2].block_after = t.after_last;
        t_walk tail = Walk(Put(rar_build(s)));
        EXPECT_EQ(tail.end, t.end) << t.what;
        EXPECT_EQ(tail.names.size(), t.names) << t.what;
    }
    // An unknown block with its size between two files hides nothing.
    s.entries[0].block_after = rar_block(0x7e, 0, "unknown data");
    s.entries[2].block_after = "";
    EXPECT_EQ(Walk(Put(rar_build(s))).names,
              (std::vector<std::string>{"one", "two", "three"}));
    s.main_flags = 0x01;
    s.entries[2].block_after = rar_block(0x77, 0, "x");
    EXPECT_EQ(Walk(Put(rar_build(s))).end, RAR_ST_VOLUME);
}

TEST_F(RarTest, ArchiveThatCannotSeekGives21) {
    t_rar_spec s;
    s.entries = {rar_file("a", "aaaa")};
    std::string bytes = rar_build(s);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    ASSERT_EQ(write(wr.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size());
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(rd.get(), &h), RAR_ST_OK);
    EXPECT_EQ(rar_next_file(h, nullptr), RAR_ST_READ);
    rar_close(h);
}

int alloc_calls, alloc_fail_at;
void *FailingAlloc(size_t n) {
    return ++alloc_calls == alloc_fail_at ? nullptr : malloc(n);
}

TEST_F(RarTest, OutOfMemoryInOpenGives5) {
    std::string path = Put(rar_build(t_rar_spec()));
    t_rar_callbacks saved = rar_callbacks;
    rar_callbacks.arch_alloc = FailingAlloc;
    for (alloc_fail_at = 1; alloc_fail_at <= 3; alloc_fail_at++) {
        alloc_calls = 0;
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        t_rar_arch *h = nullptr;
        EXPECT_EQ(rar_open(fd.get(), &h), RAR_ST_MEMORY) << alloc_fail_at;
        EXPECT_EQ(h, nullptr);
    }
    rar_callbacks = saved;
}

// The mkrar command that process tests use to build their archives.
TEST_F(RarTest, MkrarCommandWritesWhatItIsTold) {
    const char *bin = getenv("VELTO_BIN_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "VELTO_BIN_DIR not set";
    std::string src = Put("#!/bin/sh\nexit 0\n", "setup.sh");
    for (const char *format : {"", "-1 "}) {
        std::string arc = dir_ + "/made.rar";
        std::string cmd = std::string(bin) + "/mkrar " + format + "-solid '" + arc +
                          "' 'setup.sh=" + src + "' -dir bin 'bin\\tool=" + src + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        t_walk w = Walk(arc);
        EXPECT_EQ(w.names, (std::vector<std::string>{"setup.sh", "bin\\", "bin\\tool"}));
        EXPECT_EQ(w.data,
                  (std::vector<std::string>{"#!/bin/sh\nexit 0\n", "", "#!/bin/sh\nexit 0\n"}));
        EXPECT_EQ(w.end, RAR_ST_END) << format;
    }
    std::string bad =
        std::string(bin) + "/mkrar '" + dir_ + "/x.rar' 'a=" + dir_ + "/none' 2>/dev/null";
    EXPECT_NE(system(bad.c_str()), 0);
}

TEST(RarNames, LeavingTheDestination) {
    struct {
        const char *name;
        int leaves;
    } cases[] = {
        {"a.txt", 0},   {"dir/a.txt", 0},   {"..", 1},    {"../a", 1},     {"a/../../b", 1},
        {"a/..", 1},    {"/etc/passwd", 1}, {"..\\a", 0}, {"a\\..\\b", 0}, {"...", 0},
        {"..a/b..", 0}, {"bin\\", 0},       {"a//b", 0},  {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(rar_name_leaves_dest(c.name), c.leaves) << c.name;
}

}  // namespace
