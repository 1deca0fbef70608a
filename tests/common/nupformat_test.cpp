#include "nupformat.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "crc.h"
#include "fileutil.h"

namespace {

TEST(NupFormat, MarkerSearch) {
    const std::string data(kNupDataMarker, kNupDataMarkerLen);
    const struct {
        std::string buf;
        const char *marker;
        size_t marker_len, room;
        int compare;
        long at;
        size_t cut;  // when not found
    } cases[] = {
        {"xx[update_info]\r\n...", kNupInfoMarker, 13, 13, kMarkerExactCase, 2, 0},
        {"[UPDATE_Info]", kNupInfoMarker, 13, 13, kMarkerExactCase, -1, 13},
        {"[UPDATE_Info]", kNupInfoMarker, 13, 13, kMarkerAnyCase, 0, 0},
        // A "[" that is no marker is passed over, the next one found.
        {"[[x][update_info]", kNupInfoMarker, 13, 13, kMarkerExactCase, 4, 0},
        // Not wholly within the buffer: the search ends at that "[".
        {"ab[update_inf", kNupInfoMarker, 13, 13, kMarkerAnyCase, -1, 2},
        // With more room asked than the marker's length, as the mirror does.
        {"[update_info]\r\n", kNupInfoMarker, 13, 16, kMarkerExactCase, -1, 0},
        {"[update_info]\r\nx", kNupInfoMarker, 13, 16, kMarkerExactCase, 0, 0},
        // The data marker counts only whole, its control bytes compared
        // exactly in any case.
        {"[Update_Data]\r\n\x1a", kNupDataMarker, 17, 17, kMarkerAnyCase, -1, 0},
        {"[update_data]\r\n\x1b" + std::string(1, '\0') + "z" + "[UPDATE_DATA]\r\n\x1a" +
             std::string(1, '\0'),
         kNupDataMarker, 17, 17, kMarkerAnyCase, 18, 0},
        {"no bracket", kNupInfoMarker, 13, 13, kMarkerExactCase, -1, 10},
        {"", kNupInfoMarker, 13, 13, kMarkerExactCase, -1, 0},
    };
    for (const auto &c : cases) {
        size_t cut = 12345;
        long at = find_nup_marker(c.buf.data(), c.buf.size(), c.marker, c.marker_len, c.room,
                                  c.compare, &cut);
        EXPECT_EQ(at, c.at) << c.buf;
        if (at < 0) {
            EXPECT_EQ(cut, c.cut) << c.buf;
        }
    }
    EXPECT_EQ(find_nup_marker(data.data(), data.size(), kNupDataMarker, kNupDataMarkerLen,
                              kNupDataMarkerLen, kMarkerExactCase, nullptr),
              0);
}

class PayloadStream : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velto-nupformat-XXXXXX";
        fd_.reset(mkstemp(tmpl));
        ASSERT_TRUE(fd_.valid());
        path_ = tmpl;
        for (int i = 0; i < 1000; i++) bytes_ += static_cast<char>(i * 7);
        ASSERT_EQ(write_all(fd_.get(), bytes_.data(), bytes_.size()), 0);
        ASSERT_EQ(lseek(fd_.get(), 5, SEEK_SET), 5);
    }
    void TearDown() override { unlink(path_.c_str()); }
    uint32_t Crc(size_t off, size_t len) const {
        return c_crc32(bytes_.data() + off, static_cast<uint32_t>(len), 0);
    }
    UniqueFd fd_;
    std::string path_, bytes_;
    char buf_[64];  // many blocks
};

// A range is read in blocks whatever fd's offset, which stays; it is written
// out whole, and a file that ends first shows in the count.
TEST_F(PayloadStream, ChainsTheCrcOfARangeAndCopiesIt) {
    uint32_t crc = 0;
    size_t done = 0;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    UniqueFd rd(pipe_fds[0]), wr(pipe_fds[1]);
    EXPECT_EQ(stream_payload(fd_.get(), 100, 300, buf_, sizeof buf_, &crc, wr.get(), &done),
              kStreamOk);
    EXPECT_EQ(done, 300u);
    EXPECT_EQ(crc, Crc(100, 300));
    std::string copied(300, '\0');
    EXPECT_EQ(read_full(rd.get(), &copied[0], copied.size()), 300);
    EXPECT_EQ(copied, bytes_.substr(100, 300));
    EXPECT_EQ(lseek(fd_.get(), 0, SEEK_CUR), 5);

    crc = 0;
    EXPECT_EQ(stream_payload(fd_.get(), 900, 500, buf_, sizeof buf_, &crc, -1, &done), kStreamOk);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(crc, Crc(900, 100));
}

// A failed write stops the copy; the check, when there is one, still reads
// to the end.
TEST_F(PayloadStream, FailedWriteAndRead) {
    UniqueFd read_only(open(path_.c_str(), O_RDONLY));
    uint32_t crc = 0;
    size_t done = 0;
    EXPECT_EQ(stream_payload(fd_.get(), 0, 1000, buf_, sizeof buf_, &crc, read_only.get(), &done),
              kStreamWriteFailed);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(done, 1000u);
    EXPECT_EQ(crc, Crc(0, 1000));
    EXPECT_EQ(stream_payload(fd_.get(), 0, 1000, buf_, sizeof buf_, nullptr, read_only.get(), &done),
              kStreamWriteFailed);
    EXPECT_EQ(done, sizeof buf_);

    UniqueFd write_only(open(path_.c_str(), O_WRONLY));
    EXPECT_EQ(stream_payload(write_only.get(), 0, 10, buf_, sizeof buf_, &crc, -1, &done),
              kStreamReadFailed);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
