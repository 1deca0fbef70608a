#include "atomicfile.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

namespace {

class AtomicFile : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-atomicfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void Put(const std::string &name, const std::string &text) const {
        ASSERT_EQ(replace_file_atomic(Path(name).c_str(), text.data(), text.size(), 0644), 0);
    }
    std::string Read(const std::string &name) const {
        UniqueFd fd(open(Path(name).c_str(), O_RDONLY));
        char buf[256];
        ssize_t n = fd.valid() ? read_full(fd.get(), buf, sizeof buf) : -1;
        return n < 0 ? "<unreadable>" : std::string(buf, static_cast<size_t>(n));
    }
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        UniqueDir d(opendir(dir_.c_str()));
        while (const dirent *e = readdir(d.get()))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        return names;
    }
    mode_t Mode(const std::string &name) const {
        struct stat st;
        return lstat(Path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Begin a new file for name and write text into it.
    void Write(t_new_file *f, const std::string &name, const std::string &text) const {
        ASSERT_EQ(new_file_begin(f, Path(name).c_str()), 0);
        ASSERT_EQ(write_all(f->fd.get(), text.data(), text.size()), 0);
    }
    std::string dir_;
};

// The temporary file lies beside its destination as ".NAME.XXXXXX", private
// until it is put in place with its mode whatever the umask, over a longer
// file it replaces whole.
TEST_F(AtomicFile, ReplacesWholeWithModeThroughAPrivateFileBeside) {
    Put("update", "an older and longer script");
    t_new_file f;
    Write(&f, "update", "new");
    const char *temp = strrchr(f.temp, '/') + 1;
    EXPECT_EQ(temp_beside_name(temp), strlen("update"));
    EXPECT_EQ(strncmp(temp, ".update.", 8), 0);
    EXPECT_EQ(Mode(temp), 0600u);
    EXPECT_EQ(Read("update"), "an older and longer script");
    mode_t old_mask = umask(077);
    EXPECT_EQ(new_file_finish(&f, 0755, false), kNewFileOk);
    umask(old_mask);
    EXPECT_EQ(Read("update"), "new");
    EXPECT_EQ(Mode("update"), 0755u);
    EXPECT_EQ(Entries(), std::set<std::string>{"update"});
}

// no_replace puts the file in place only under a free name; either way no
// temporary file is left.
TEST_F(AtomicFile, NoReplaceKeepsAnExistingFile) {
    Put("velto.pub", "the operator's keys");
    t_new_file kept, made;
    Write(&kept, "velto.pub", "the package's keys");
    EXPECT_EQ(new_file_finish(&kept, 0644, true), kNewFileExists);
    EXPECT_EQ(Read("velto.pub"), "the operator's keys");
    Write(&made, "velto.auth", "template");
    EXPECT_EQ(new_file_finish(&made, 0600, true), kNewFileOk);
    EXPECT_EQ(Read("velto.auth"), "template");
    EXPECT_EQ(Mode("velto.auth"), 0600u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"velto.auth", "velto.pub"}));
}

// A file that cannot be put in place, or is dropped, or goes out of scope
// unfinished, leaves nothing behind and the destination as it was.
TEST_F(AtomicFile, FailureLeavesNoTraceAndTheDestinationAsItWas) {
    ASSERT_EQ(mkdir(Path("mirror").c_str(), 0755), 0);
    Put("mirror/admin.ver", "x");
    t_new_file f;
    Write(&f, "mirror", "not a directory");
    EXPECT_EQ(new_file_finish(&f, 0644, false), kNewFilePlaceFailed);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(Read("mirror/admin.ver"), "x");
    {
        t_new_file unfinished;
        Write(&unfinished, "velto.ver", "half");
        t_new_file dropped;
        Write(&dropped, "update", "half");
        new_file_discard(&dropped);
        EXPECT_EQ(Entries().size(), 2u);  // mirror and unfinished's temporary file
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"mirror"});
    EXPECT_EQ(new_file_begin(&f, Path("missing/velto.ver").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(new_file_begin(&f, (dir_ + "/" + std::string(kNewFilePathSize, 'a')).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(AtomicFile, CopiesTheRestOfASourceAndTellsAReadFailure) {
    Put("source", "0123456789");
    UniqueFd src(open(Path("source").c_str(), O_RDONLY));
    ASSERT_EQ(lseek(src.get(), 2, SEEK_SET), 2);
    char buf[3];  // several blocks
    t_new_file f;
    ASSERT_EQ(new_file_begin(&f, Path("copy").c_str()), 0);
    EXPECT_EQ(new_file_copy(&f, src.get(), buf, sizeof buf), kNewFileOk);
    EXPECT_EQ(new_file_finish(&f, 0644, false), kNewFileOk);
    EXPECT_EQ(Read("copy"), "23456789");

    UniqueFd directory(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(new_file_begin(&f, Path("copy").c_str()), 0);
    EXPECT_EQ(new_file_copy(&f, directory.get(), buf, sizeof buf), kNewFileReadFailed);
    EXPECT_EQ(errno, EISDIR);
}

TEST(AtomicFileNames, TemporaryNames) {
    const struct {
        const char *entry;
        size_t name_len;
    } cases[] = {
        {".update.a1B2c3", 6},     {".mod_base.nup.Zz0000", 12}, {".x.abcdef", 1},
        {"..abcdef", 0},           {".update.a1B2c", 0},         {".update.a1B2c3d", 0},
        {".update.a1-2c3", 0},     {"update.a1B2c3", 0},         {".updateXa1B2c3", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(temp_beside_name(c.entry), c.name_len) << c.entry;
}

// The sweep takes only regular files named for the destination: not those
// of another name, a link or a directory of that form.
TEST_F(AtomicFile, SweepRemovesOnlyLeftoversOfThatDestination) {
    for (const char *name : {".update.AbC123", ".update.000000", ".velto.ver.AbC123", "update",
                             ".update.AbC12", ".update.AbC1234"})
        Put(name, "x");
    ASSERT_EQ(mkdir(Path(".update.dir000").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("update").c_str(), Path(".update.link00").c_str()), 0);
    new_file_sweep(Path("update").c_str());
    EXPECT_EQ(Entries(), (std::set<std::string>{".velto.ver.AbC123", "update", ".update.AbC12",
                                                ".update.AbC1234", ".update.dir000",
                                                ".update.link00"}));
    EXPECT_EQ(Read("update"), "x");
}

}  // namespace
