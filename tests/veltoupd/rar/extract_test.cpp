// The RAR reader's extraction: on archives written by the RAR archiver
// itself (RAR 1.5, 2.0 and 2.9 methods, solid, volumes, encryption, RAR 5),
// from the shared fixtures folder, skipped when it is absent; and the solid
// replay and a failed write on archives of the test writer. Also: archives
// of the test writer are read by the RAR library as well, so the writer is
// sound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "rar/archive.h"
#include "rar/extract.h"
#include "rar/unrar_library.h"
#include "rar_test_util.h"
#include "rar_writer.h"
#include "unrar_dll.h"

namespace {

// The fixtures' RAR folder: below VELTO_FIXTURES, else below the shared
// fixtures beside the source tree.
std::string FixtureDir() {
    const char *f = getenv("VELTO_FIXTURES");
    if (!f || !*f) f = VELTO_FIXTURES_DIR;
    return std::string(f) + "/rar";
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Lines512() {
    std::string s;
    char buf[8];
    for (int i = 0; i < 512; i++) {
        snprintf(buf, sizeof buf, "%03d\n", i);
        s += buf;
    }
    return s;
}

class RarFixtures : public RarTest {
   protected:
    void SetUp() override {
        RarTest::SetUp();
        fixtures_ = FixtureDir();
        if (!IsDirectory(fixtures_))
            GTEST_SKIP() << "no fixtures folder " << fixtures_
                         << " (VELTO_FIXTURES, or the shared fixtures beside the source tree)";
    }
    std::string Path(const char *name) { return fixtures_ + "/" + name; }
    std::string fixtures_;
};

TEST_F(RarFixtures, EachArchiveWalksToItsKnownEnd) {
    const std::string lines = Lines512();
    ASSERT_EQ(c_crc32(lines.data(), (uint32_t)lines.size(), 0), 0xc5b7e6a2u);
    struct {
        const char *file;
        std::vector<std::string> names;
        std::vector<std::string> data;  // of the entries extracted whole
        int end;
    } cases[] = {
        {"rar15-comment.rar", {"FILE1.TXT", "FILE2.TXT"}, {"foooo\r\n", "baaaar\r\n"}, RAR_ST_END},
        {"rar202-comment-nopsw.rar",
         {"FILE1.TXT", "FILE2.TXT"},
         {"file1\r\n", "file2\r\n"},
         RAR_ST_END},
        {"rar2-unix-owner.rar", {"file.txt"}, {"foo\n"}, RAR_ST_END},
        {"seektest.rar", {"stest1.txt", "stest2.txt"}, {lines, lines}, RAR_ST_END},
        {"rar3-solid.rar", {"stest1.txt", "stest2.txt"}, {lines, lines}, RAR_ST_END},
        {"testfile.rar3.rar", {"testfile.txt"}, {"Testing 123\n"}, RAR_ST_END},
        {"testfile.rar3.solid.rar", {"testfile.txt"}, {"Testing 123\n"}, RAR_ST_END},
        {"rar3-vols.part1.rar", {"vols\\bigfile.txt"}, {}, RAR_ST_VOLUME},
        {"testfile.rar5.rar", {}, {}, RAR_ST_NOT_RAR},
    };
    for (auto &c : cases) {
        t_walk w = Walk(Path(c.file));
        EXPECT_EQ(w.names, c.names) << c.file;
        EXPECT_EQ(w.end, c.end) << c.file;
        for (size_t i = 0; i < c.data.size() && i < w.data.size(); i++) {
            EXPECT_EQ(w.extract[i], RAR_ST_OK) << c.file << " " << i;
            EXPECT_TRUE(w.data[i] == c.data[i]) << c.file << " " << i;
        }
        EXPECT_GE(w.data.size(), c.data.size()) << c.file;
    }
}

// The library's road to the archive shows in the temporary folder: a
// private copy is made there and removed at once, which moves the folder's
// modification time; the Linux road through /proc/self/fd leaves it alone.
class LibraryRoad : public RarFixtures {
   protected:
    // Walk a solid archive (every entry decoded by the library) with TMPDIR
    // set to a fresh folder dated back to 1970. True when a file was made
    // there; a file left behind fails the test.
    bool WalkMadeACopy() {
        std::string tmp = dir_ + "/tmp";
        EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
        struct timespec epoch[2] = {{0, 0}, {0, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, tmp.c_str(), epoch, 0), 0);
        const char *old = getenv("TMPDIR");
        std::string saved = old ? old : "";
        setenv("TMPDIR", tmp.c_str(), 1);
        t_walk w = Walk(Path("rar3-solid.rar"));
        if (old)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(w.extract, (std::vector<int>{RAR_ST_OK, RAR_ST_OK}));
        EXPECT_EQ(w.end, RAR_ST_END);
        struct stat st;
        EXPECT_EQ(stat(tmp.c_str(), &st), 0);
        EXPECT_EQ(rmdir(tmp.c_str()), 0) << "copy left behind";
        return st.st_mtime != 0;
    }
};

// Where /proc is missing the library reads a private copy, gone afterwards.
TEST_F(LibraryRoad, LibraryReadsAPrivateCopyWithoutProc) {
    proc_copy_archive = 1;
    EXPECT_TRUE(WalkMadeACopy());
    proc_copy_archive = 0;
}

#ifdef VELTO_PORTABLE
TEST_F(LibraryRoad, PortableBuildAlwaysHandsAPrivateCopy) {
    EXPECT_TRUE(WalkMadeACopy());
}
#else
TEST_F(LibraryRoad, LinuxBuildHandsOurOwnFileThroughProc) {
    if (access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc";
    EXPECT_FALSE(WalkMadeACopy());
}
#endif

// An archive that lies inside a larger file, from the descriptor's offset to
// the file's end, as a package's payload does: what stands before it (here
// another archive) is no part of it, for the library either.
TEST_F(RarFixtures, ArchiveInsideALargerFile) {
    const std::string lines = Lines512();
    t_rar_spec before;
    before.entries = {rar_file("stest1.txt", "not this one")};
    std::string prefix = rar_build(before);
    UniqueFd in(open(Path("rar3-solid.rar").c_str(), O_RDONLY));
    std::string path = Put(prefix + Slurp(in.get()));
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    ASSERT_EQ(lseek(fd.get(), (off_t)prefix.size(), SEEK_SET), (off_t)prefix.size());
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
    char name[RAR_NAME_BUF];
    UniqueFd out(open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    for (const char *want : {"stest1.txt", "stest2.txt"}) {
        ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
        EXPECT_STREQ(name, want);
        ASSERT_EQ(ftruncate(out.get(), 0), 0);
        ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(rar_extract_current(h, out.get()), RAR_ST_OK) << want;
        EXPECT_TRUE(Slurp(out.get()) == lines) << want;
    }
    EXPECT_EQ(rar_next_file(h, name), RAR_ST_END);
    rar_close(h);
}

TEST_F(RarFixtures, EntryEncryptedWithAPasswordNeverExtracts) {
    t_walk w = Walk(Path("rar202-comment-psw.rar"));
    ASSERT_EQ(w.extract.size(), 1u);
    EXPECT_NE(w.extract[0], RAR_ST_OK);
    EXPECT_NE(w.extract[0], RAR_ST_END);
    EXPECT_EQ(w.names[0], "FILE1.TXT");
}

// Passing over compressed entries: in a solid archive they are decoded on
// the way, in another one only their data is skipped.
TEST_F(RarFixtures, ExtractingOnlyTheSecondEntry) {
    const std::string lines = Lines512();
    for (const char *file : {"seektest.rar", "rar3-solid.rar"}) {
        UniqueFd fd(open(Path(file).c_str(), O_RDONLY));
        t_rar_arch *h = nullptr;
        ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
        char name[RAR_NAME_BUF];
        ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
        ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
        UniqueFd out(open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        EXPECT_EQ(rar_extract_current(h, out.get()), RAR_ST_OK) << file;
        EXPECT_TRUE(Slurp(out.get()) == lines) << file;
        EXPECT_EQ(rar_next_file(h, name), RAR_ST_END);
        rar_close(h);
    }
}

TEST_F(RarFixtures, CompressedEntryIntoAFullDiskGives4) {
    UniqueFd fd(open(Path("testfile.rar3.rar").c_str(), O_RDONLY));
    UniqueFd full(OpenFailingWrite());
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
    ASSERT_EQ(rar_next_file(h, nullptr), RAR_ST_OK);
    EXPECT_EQ(rar_extract_current(h, full.get()), RAR_ST_WRITE);
    EXPECT_EQ(rar_next_file(h, nullptr), RAR_ST_END);
    rar_close(h);
}

TEST_F(RarTest, SolidArchiveReplaysPassedEntriesAndRefusesGoingBack) {
    t_rar_spec s;
    s.main_flags = 0x08;
    s.entries = {rar_file("one", "1111"), rar_file("two", "2222"), rar_file("three", "3333")};
    s.entries[1].flags = s.entries[2].flags = 0x10;
    UniqueFd fd(open(Put(rar_build(s)).c_str(), O_RDONLY));
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
    char name[RAR_NAME_BUF];
    UniqueFd out(open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    EXPECT_EQ(rar_extract_current(h, out.get()), RAR_ST_OK);  // "one" decoded first
    EXPECT_EQ(Slurp(out.get()), "2222");
    EXPECT_STREQ(name, "two");
    EXPECT_EQ(rar_extract_current(h, out.get()), RAR_ST_CORRUPT);  // asked again
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    EXPECT_STREQ(name, "three");
    rar_close(h);
}

TEST_F(RarTest, FailedWriteGives4AndTheWalkMayGoOn) {
    t_rar_spec s;
    s.entries = {rar_file("a", "aaaa"), rar_file("b", "bbbb")};
    UniqueFd fd(open(Put(rar_build(s)).c_str(), O_RDONLY));
    UniqueFd full(OpenFailingWrite());
    ASSERT_TRUE(full.valid());
    t_rar_arch *h = nullptr;
    ASSERT_EQ(rar_open(fd.get(), &h), RAR_ST_OK);
    char name[RAR_NAME_BUF];
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    EXPECT_EQ(rar_extract_current(h, full.get()), RAR_ST_WRITE);
    ASSERT_EQ(rar_next_file(h, name), RAR_ST_OK);
    EXPECT_STREQ(name, "b");
    EXPECT_EQ(rar_extract_current(h, -1), RAR_ST_OK);  // decoded, written nowhere
    rar_close(h);
}

// Stored entries larger than the 1 MiB window come out whole, also in a
// solid archive where the window does not start at a block boundary; an
// entry cut short gives 22 after writing exactly the windows that were
// filled before the first 32 KiB block of packed data that is not all there.
TEST_F(RarTest, StoredEntriesBeyondTheWindowAndCutShort) {
    const uint32_t kBlock = 32768, kWindow = 1u << 20;
    std::string big(3 * kWindow + 5, '\0');
    uint32_t x = 7;
    for (auto &c : big)
        c = (char)((x = x * 1664525u + 1013904223u) >> 24);
    struct t_case {
        bool solid;   // "small" of 1000 bytes first, "big" a solid entry after it
        size_t size;  // of "big"
        size_t cut;   // packed bytes of "big" present; size: all
    };
    const t_case cases[] = {
        {false, big.size(), big.size()},
        {false, big.size(), kWindow - 1},
        {false, big.size(), kWindow + 100},
        {false, big.size(), 2 * kWindow + 40000},
        {true, 2 * kWindow + 77, 2 * kWindow + 77},
        {true, 2 * kWindow + 77, kWindow - 1000 + 10},  // the block across the window's end cut
        {true, 2 * kWindow + 77, kWindow},
        {true, 2 * kWindow + 77, kWindow + 5 * kBlock + 3},
        {true, 2 * kWindow + 77, 2 * kWindow + 76},
    };
    for (int format = 1; format <= 2; format++) {
        for (const t_case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "format " << format << " solid " << c.solid << " cut " << c.cut);
            t_rar_spec s;
            s.format = format;
            std::string data = big.substr(0, c.size);
            if (c.solid) {
                s.main_flags = 0x08;
                s.entries.push_back(rar_file("small", big.substr(0, 1000)));
            }
            s.entries.push_back(rar_file("big", data));
            if (c.solid) s.entries.back().flags = 0x10;
            s.end_block = c.cut == c.size;
            std::string bytes = rar_build(s);
            bytes.resize(bytes.size() - (c.size - c.cut));
            t_walk w = Walk(Put(bytes));
            ASSERT_EQ(w.data.size(), c.solid ? 2u : 1u);
            if (c.cut == c.size) {
                EXPECT_EQ(w.extract.back(), RAR_ST_OK);
                EXPECT_TRUE(w.data.back() == data);
                EXPECT_EQ(w.end, RAR_ST_END);
                continue;
            }
            EXPECT_EQ(w.end, RAR_ST_CORRUPT);
            // The window's fill when "big" begins, the bytes copied before the
            // failing block, and the last window end at or before them.
            size_t start = c.solid ? 1000 : 0;
            size_t copied = c.cut / kBlock * kBlock;
            size_t written = 0;
            for (size_t end = kWindow - start; end <= copied; end += kWindow)
                written = end;
            EXPECT_EQ(w.data.back().size(), written);
            EXPECT_TRUE(w.data.back() == data.substr(0, written));
        }
    }
}

// The library, reading on its own, accepts what the writer makes: marker,
// main header CRC, file headers and the two checksums are laid out right.
TEST_F(RarTest, LibraryAcceptsWriterArchives) {
    for (int format = 1; format <= 2; format++) {
        t_rar_spec s;
        s.format = format;
        s.entries = {rar_file("A.TXT", "first file\r\n"),
                     rar_file("B.BIN", std::string(70000, 'q')), rar_file("C.TXT", "")};
        std::string path = Put(rar_build(s));
        RAROpenArchiveDataEx d;
        memset(&d, 0, sizeof d);
        d.ArcName = &path[0];
        d.OpenMode = RAR_OM_EXTRACT;
        HANDLE arc = RAROpenArchiveEx(&d);
        ASSERT_NE(arc, nullptr) << format;
        ASSERT_EQ(d.OpenResult, 0u) << format;
        static RARHeaderDataEx hd;
        int n = 0;
        while (RARReadHeaderEx(arc, &hd) == ERAR_SUCCESS) {
            EXPECT_EQ(RARProcessFile(arc, RAR_TEST, nullptr, nullptr), ERAR_SUCCESS)
                << format << " " << hd.FileName;
            n++;
        }
        EXPECT_EQ(n, 3) << format;
        RARCloseArchive(arc);
    }
}

}  // namespace
