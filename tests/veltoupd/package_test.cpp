// The package reader: ExtractFile and ParseUpdInfo on packages built by
// mknup, and on raw bytes where the fault needs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "package.h"
#include "package_fixture.h"
#include "retvals.h"

namespace {

// A record whose every byte is 0x5A, to tell "left as it was" from "filled".
t_upd_info Sentinel() {
    t_upd_info r;
    memset(&r, 0x5A, sizeof r);
    return r;
}

bool IsSentinel(const t_upd_info &r) {
    t_upd_info s = Sentinel();
    return memcmp(&r, &s, sizeof r) == 0;
}

class PackageReader : public PackageDir {
   protected:
    int Extract(const std::string &name, const char *target, t_upd_info *info) {
        std::string t = target ? Path(target) : "";
        return ExtractFile(Path(name).c_str(), target ? t.c_str() : nullptr, info);
    }
};

TEST_F(PackageReader, BaseModuleBuiltByMknup) {
    const std::string payload = "virus database base module";
    Mknup("base.nup", payload,
          "--type base_module --version 5.31 --build 531 --date 2024-05-01 --app-min 1100 "
          "--app-opt 1300");
    t_upd_info info = Sentinel();
    EXPECT_EQ(Extract("base.nup", nullptr, &info), 0);
    EXPECT_STREQ(info.type, "base_module");
    EXPECT_STREQ(info.version, "5.31");
    EXPECT_EQ(info.build, 531u);
    EXPECT_EQ(info.app_min, 1100u);
    EXPECT_EQ(info.app_opt, 1300u);
    EXPECT_EQ(info.app_build, 0u);
    EXPECT_EQ(info.req_mod, 0u);
    EXPECT_EQ(info.filesize, static_cast<int32_t>(payload.size()));
    EXPECT_EQ(std::to_string(info.crc), CrcText(payload));
    EXPECT_STREQ(info.path, Path("base.nup").c_str());
    EXPECT_STREQ(info.platform, "");
    EXPECT_STREQ(info.setup_program, "");

    t_upd_info again = Sentinel();
    EXPECT_EQ(Extract("base.nup", "velto._00", &again), 0);
    EXPECT_EQ(ReadFile(Path("velto._00")), payload);
    EXPECT_EQ(memcmp(&info, &again, sizeof info), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("velto._00").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);  // 0644 under any umask
}

TEST_F(PackageReader, EnvironmentPackageFields) {
    Mknup("env.nup", "RAR!",
          "--type VELTO_FOR_LINUX_ENGLISH --app-build 2010 --platform linux --language english "
          "--setup setup.sh --display-name 'VELTO for Linux' --description 'The release'");
    t_upd_info info;
    ASSERT_EQ(Extract("env.nup", nullptr, &info), 0);
    EXPECT_STREQ(info.type, "VELTO_FOR_LINUX_ENGLISH");
    EXPECT_EQ(info.app_build, 2010u);
    // No "build" line: its name is found inside "app_build".
    EXPECT_EQ(info.build, 2010u);
    EXPECT_STREQ(info.platform, "linux");
    EXPECT_STREQ(info.language, "english");
    EXPECT_STREQ(info.setup_program, "setup.sh");
}

TEST_F(PackageReader, DamagedPayloadListedButNotExtracted) {
    Mknup("base.nup", "the payload", "--type base_module --version 1 --build 1");
    std::string bytes = ReadFile(Path("base.nup"));
    bytes[bytes.size() - 3] ^= 0x01;
    Write("base.nup", bytes);
    Write("velto._00", "old content");

    t_upd_info info = Sentinel();
    EXPECT_EQ(Extract("base.nup", nullptr, &info), 0);
    info = Sentinel();
    EXPECT_EQ(Extract("base.nup", "velto._00", &info), kRetDamaged);
    EXPECT_STREQ(info.type, "base_module");  // both markers found: filled
    // The checksum is compared before the target is opened.
    EXPECT_EQ(ReadFile(Path("velto._00")), "old content");
    EXPECT_FALSE(Exists(Path("new._00")));
    EXPECT_EQ(Extract("base.nup", "new._00", &info), kRetDamaged);
    EXPECT_FALSE(Exists(Path("new._00")));
}

TEST_F(PackageReader, UnreadableFilesGive100AndLeaveTheRecord) {
    Write("empty.nup", "");
    ASSERT_EQ(mkdir(Path("dir.nup").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("fifo.nup").c_str(), 0644), 0);
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling.nup").c_str()), 0);
    for (const char *name : {"empty.nup", "missing.nup", "dir.nup", "fifo.nup", "dangling.nup"}) {
        for (const char *target : {static_cast<const char *>(nullptr), "out._00"}) {
            t_upd_info info = Sentinel();
            EXPECT_EQ(Extract(name, target, &info), kRetReadError) << name;
            EXPECT_TRUE(IsSentinel(info)) << name;
            EXPECT_FALSE(Exists(Path("out._00"))) << name;
        }
    }
}

TEST_F(PackageReader, MissingMarkersGive101AndLeaveTheRecord) {
    const std::string lines = "type=base_module\r\nfilesize=0\r\ncrc=0\r\n";
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"no header marker", lines + kDataMarker},
        {"no data marker", "[update_info]\r\n" + lines + "payload"},
        {"data marker without 0x1A NUL", "[update_info]\r\n" + lines + "[update_data]\r\nxx"},
        {"data marker with 0x1A but another byte",
         "[update_info]\r\n" + lines + "[update_data]\r\n\x1a" + "x"},
        {"data marker with LF CR",
         "[update_info]\r\n" + lines + "[update_data]\n\r\x1a" + std::string(1, '\0')},
        // The last byte of the marker would be the reader's own terminator.
        {"data marker cut off by the end", "[update_info]\r\n" + lines + "[update_data]\r\n\x1a"},
        {"data marker before the header marker",
         kDataMarker + "[update_info]\r\n" + lines + "payload"},
        {"header marker spelled otherwise", "[update-info]\r\n" + lines + kDataMarker},
    };
    for (const auto &c : cases) {
        Write("p.nup", c.bytes);
        for (const char *target : {static_cast<const char *>(nullptr), "out._00"}) {
            t_upd_info info = Sentinel();
            EXPECT_EQ(Extract("p.nup", target, &info), kRetDamaged) << c.what;
            EXPECT_TRUE(IsSentinel(info)) << c.what;
            EXPECT_FALSE(Exists(Path("out._00"))) << c.what;
        }
    }
}

TEST_F(PackageReader, MarkersInCapitalsAreAccepted) {
    const std::string payload = "abc";
    Write("p.nup", "[UPDATE_INFO]\r\ntype=base_module\r\nfilesize=3\r\ncrc=" + CrcText(payload) +
                       "\r\n[Update_Data]\r\n\x1a" + std::string(1, '\0') + payload);
    t_upd_info info;
    EXPECT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_STREQ(info.type, "base_module");
    EXPECT_EQ(ReadFile(Path("out._00")), payload);
}

TEST_F(PackageReader, CrcOfTwoToThe31OrMoreIsUnsigned) {
    // The CRC-32 of "a" is 0xE8B7BE43.
    Mknup("p.nup", "a", "--type base_module");
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_EQ(info.crc, 0xE8B7BE43u);
    EXPECT_EQ(ReadFile(Path("out._00")), "a");
}

TEST_F(PackageReader, EmptyPayloadGivesEmptyTarget) {
    Mknup("p.nup", "", "--type incremental_update");
    EXPECT_NE(ReadFile(Path("p.nup")).find("filesize=0\r\ncrc=0\r\n"), std::string::npos);
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_TRUE(Exists(Path("out._00")));
    EXPECT_EQ(ReadFile(Path("out._00")), "");
}

TEST_F(PackageReader, LongerTargetHoldsExactlyThePayload) {
    Mknup("p.nup", "short", "--type base_module");
    Write("out._00", std::string(100000, 'x'));
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_EQ(ReadFile(Path("out._00")), "short");
}

TEST_F(PackageReader, BytesAfterThePayloadAreIgnored) {
    Mknup("p.nup", "payload", "--type base_module");
    Write("p.nup", ReadFile(Path("p.nup")) + "trailing bytes [update_info]" + kDataMarker);
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_EQ(ReadFile(Path("out._00")), "payload");
}

TEST_F(PackageReader, TextBeforeTheHeaderMarkerIsNotParsed) {
    const std::string payload = "x";
    Write("p.nup", RawPackage("type=base_module\r\nfilesize=1\r\ncrc=" + CrcText(payload) + "\r\n",
                              payload, "type=evil\r\nversion=9.99\r\n[not_a_marker]\r\n"));
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_STREQ(info.type, "base_module");
    EXPECT_STREQ(info.version, "");
}

TEST_F(PackageReader, BadFilesizeIsDamagedWithoutReadingPastTheFile) {
    const std::string payload = "12345";
    const std::string crc = CrcText(payload);
    const struct {
        const char *filesize;
        int want;
    } cases[] = {
        {"-1", kRetDamaged},
        {"-2147483648", kRetDamaged},
        {"3000000000", kRetDamaged},  // beyond 2^31: negative as a signed field
        {"6", kRetDamaged},           // one more than the bytes present
        {"5", 0},
    };
    for (const auto &c : cases) {
        Write("p.nup", RawPackage(std::string("type=base_module\r\nfilesize=") + c.filesize +
                                      "\r\ncrc=" + crc + "\r\n",
                                  payload));
        t_upd_info info = Sentinel();
        EXPECT_EQ(Extract("p.nup", nullptr, &info), 0) << c.filesize;
        info = Sentinel();
        EXPECT_EQ(Extract("p.nup", "out._00", &info), c.want) << c.filesize;
        EXPECT_STREQ(info.type, "base_module") << c.filesize;
        EXPECT_EQ(Exists(Path("out._00")), c.want == 0) << c.filesize;
        unlink(Path("out._00").c_str());
    }
}

TEST_F(PackageReader, HeaderOnlyReadStopsAt65536Bytes) {
    // The data marker ends exactly at byte 65536, then one byte later.
    const std::string lines = "type=base_module\r\nfilesize=0\r\ncrc=0\r\n";
    const size_t fixed = std::string("[update_info]\r\n").size() + lines.size() + 17;
    for (size_t end : {size_t{65536}, size_t{65537}}) {
        std::string lead(end - fixed, 'L');
        Write("p.nup", RawPackage(lines, "payload", lead));
        t_upd_info info = Sentinel();
        EXPECT_EQ(Extract("p.nup", nullptr, &info), end == 65536 ? 0 : kRetDamaged) << end;
        // Extraction reads the whole file and finds the marker either way.
        EXPECT_EQ(Extract("p.nup", "out._00", &info), 0) << end;
        EXPECT_EQ(ReadFile(Path("out._00")), "");
    }
}

TEST_F(PackageReader, MarkersAcrossBlockBoundariesAndFarIntoTheFile) {
    // The reader streams 1 MiB blocks; put each marker across the first
    // boundary at every split, and also several MiB into the file.
    const std::string payload(3000, 'p');
    const std::string lines =
        "type=base_module\r\nfilesize=3000\r\ncrc=" + CrcText(payload) + "\r\n";
    const size_t header_len = std::string("[update_info]\r\n").size() + lines.size();
    std::vector<size_t> leads;
    for (size_t k = 0; k <= 20; k++) {
        leads.push_back((1u << 20) - k);               // header marker split
        leads.push_back((1u << 20) - header_len - k);  // data marker split
    }
    leads.push_back(5u << 20);
    for (size_t lead_len : leads) {
        Write("p.nup", RawPackage(lines, payload, std::string(lead_len, '[')));
        t_upd_info info = Sentinel();
        ASSERT_EQ(Extract("p.nup", "out._00", &info), 0) << lead_len;
        EXPECT_STREQ(info.type, "base_module") << lead_len;
        EXPECT_EQ(ReadFile(Path("out._00")), payload) << lead_len;
        EXPECT_EQ(Extract("p.nup", nullptr, &info), kRetDamaged) << lead_len;
    }
}

TEST_F(PackageReader, HeaderLongerThanABlock) {
    const std::string payload = "xyz";
    const std::string lines = "type=base_module\r\nfilesize=3\r\ncrc=" + CrcText(payload) +
                              "\r\ndescription=" + std::string(3u << 20, 'd') +
                              "\r\nversion=after\r\n";
    Write("p.nup", RawPackage(lines, payload, "lead"));
    t_upd_info info;
    ASSERT_EQ(Extract("p.nup", "out._00", &info), 0);
    EXPECT_STREQ(info.type, "base_module");
    EXPECT_STREQ(info.version, "after");
    EXPECT_EQ(ReadFile(Path("out._00")), payload);
}

TEST_F(PackageReader, UnwritableTargetGives102) {
    Mknup("p.nup", "payload", "--type base_module");
    t_upd_info info = Sentinel();
    EXPECT_EQ(Extract("p.nup", "no/such/dir/out._00", &info), kRetSaveError);
    EXPECT_STREQ(info.type, "base_module");
}

TEST_F(PackageReader, PartialTargetIsRemoved) {
    // A file size limit makes the write stop short; the child reports.
    Mknup("p.nup", std::string(200000, 'w'), "--type base_module");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        t_upd_info info;
        _exit(Extract("p.nup", "out._00", &info));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kRetSaveError);
    EXPECT_FALSE(Exists(Path("out._00")));
}

// Which road a payload takes shows in an existing target's file: the two
// passes (every system; the only road of a VELTO_PORTABLE build) check the
// payload, then write it into that very file; Linux's one pass puts a new
// file in its place. Each build has the test of its own road, named so that
// the test log says which ran.
class PayloadRoad : public PackageReader {
   protected:
    // Extract a good package over an existing velto.000 that has a second
    // name; what that second name reads afterwards.
    std::string OldFileAfterExtraction() {
        Mknup("base.nup", "new database", "--type base_module --build 2");
        Write("velto.000", "old database");
        EXPECT_EQ(link(Path("velto.000").c_str(), Path("second-name").c_str()), 0);
        t_upd_info info;
        EXPECT_EQ(Extract("base.nup", "velto.000", &info), 0);
        EXPECT_EQ(ReadFile(Path("velto.000")), "new database");
        return ReadFile(Path("second-name"));
    }
};

#ifdef VELTO_PORTABLE
TEST_F(PayloadRoad, PortableBuildChecksThenWritesInPlace) {
    EXPECT_EQ(OldFileAfterExtraction(), "new database");
    // A damaged package never reaches the target: the check comes first.
    Write("bad.nup", RawPackage("type=base_module\r\nfilesize=3\r\ncrc=1\r\n", "bad"));
    t_upd_info info;
    EXPECT_EQ(Extract("bad.nup", "velto.000", &info), kRetDamaged);
    EXPECT_EQ(ReadFile(Path("velto.000")), "new database");
}
#else
TEST_F(PayloadRoad, LinuxBuildNamesAnUnnamedFile) {
#ifdef O_TMPFILE
    UniqueFd probe(open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
#else
    UniqueFd probe;
#endif
    if (!probe.valid()) GTEST_SKIP() << "no unnamed files on this file system";
    EXPECT_EQ(OldFileAfterExtraction(), "old database");
}
#endif

// ---- ParseUpdInfo on header texts ----

TEST_F(PackageDir, ChangedSinceSeesARewriteWhoseTimesWereRestored) {
    const std::string path = Path("p.nup");
    Write("p.nup", "original bytes");
    UniqueFd fd(open(path.c_str(), O_RDWR));
    ASSERT_TRUE(fd.valid());
    struct stat before;
    ASSERT_EQ(fstat(fd.get(), &before), 0);
    EXPECT_FALSE(ChangedSince(fd.get(), before));
    // File times move in clock ticks of a few milliseconds; the forgery comes
    // in a later one, as any rewrite after a package was checked does.
    usleep(50 * 1000);
    // Same size, and the modification time set back: only the change time tells.
    ASSERT_EQ(pwrite(fd.get(), "forged!!", 8, 0), 8);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd.get(), times), 0);
    struct stat now;
    ASSERT_EQ(fstat(fd.get(), &now), 0);
    ASSERT_EQ(now.st_size, before.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(ChangedSince(fd.get(), before));
}

TEST(ParseUpdInfo, KeysAreFoundAnywhereAsSubstrings) {
    t_upd_info info;
    // "build" is found first inside "app_build"; "language" inside the
    // description, where "=" does not follow it, so language stays empty.
    ParseUpdInfo(
        "[update_info]\r\napp_build=1250\r\nbuild=7\r\n"
        "description=the language of this release\r\nlanguage=english\r\n",
        &info);
    EXPECT_EQ(info.app_build, 1250u);
    EXPECT_EQ(info.build, 1250u);
    EXPECT_STREQ(info.language, "");
}

TEST(ParseUpdInfo, ValuesAndFormats) {
    t_upd_info info;
    memset(&info, 0x5A, sizeof info);
    ParseUpdInfo(
        "[update_info]\r\nversion=  5.31 beta\r\ncrc=4294967295\r\nfilesize=-5\r\n"
        "req_mod=510\r\ntype=VELTO_FOR_X\tY\r\nplatform=\r\nsetup =x\r\n",
        &info);
    EXPECT_STREQ(info.version, "5.31");  // blanks skipped, a word ends at a blank
    EXPECT_EQ(info.crc, 4294967295u);
    EXPECT_EQ(info.filesize, -5);
    EXPECT_EQ(info.req_mod, 510u);
    EXPECT_STREQ(info.type, "VELTO_FOR_X");
    EXPECT_STREQ(info.platform, "");       // no word after "="
    EXPECT_STREQ(info.setup_program, "");  // a blank before "="
    EXPECT_EQ(info.build, 0u);
    EXPECT_STREQ(info.path, "");
}

TEST(ParseUpdInfo, TextEndsAtItsFirstNul) {
    const char text[] = "[update_info]\r\ntype=base_module\r\n\0build=5\r\n";
    t_upd_info info;
    ParseUpdInfo(text, &info);
    EXPECT_STREQ(info.type, "base_module");
    EXPECT_EQ(info.build, 0u);
}

TEST(ParseUpdInfo, LongValuesAreCutAndNeighboursKept) {
    const std::string text = "[update_info]\r\nversion=" + std::string(150, 'v') +
                             "\r\nplatform=" + std::string(80, 'p') +
                             "\r\nlanguage=" + std::string(80, 'l') +
                             "\r\nsetup=" + std::string(50, 's') +
                             "\r\ntype=" + std::string(400, 't') + "\r\nbuild=9\r\ncrc=3\r\n";
    t_upd_info info;
    ParseUpdInfo(text.c_str(), &info);
    EXPECT_EQ(std::string(info.version), std::string(99, 'v'));
    EXPECT_EQ(std::string(info.platform), std::string(63, 'p'));
    EXPECT_EQ(std::string(info.language), std::string(63, 'l'));
    EXPECT_EQ(std::string(info.setup_program), std::string(35, 's'));
    EXPECT_EQ(std::string(info.type), std::string(319, 't'));
    EXPECT_EQ(info.build, 9u);
    EXPECT_EQ(info.crc, 3u);
}

}  // namespace
