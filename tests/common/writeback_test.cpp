// Writeback while a file is written: started as the file grows (on Linux
// by sync_file_range, in the portable build by an asynchronous flush), it
// leaves the file exactly as written, and what it started is over once it
// ends, so that the descriptor can be closed.
#include "writeback.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fileutil.h"

namespace {

TEST(Writeback, StartedAsTheFileGrowsItLeavesItAsWritten) {
    char path[] = "/tmp/velto-writeback-XXXXXX";
    UniqueFd fd(mkstemp(path));
    ASSERT_TRUE(fd.valid());
    std::string block(3 << 20, '\0');
    off_t written = 0;
    {
        t_writeback writeback(fd.get());
        for (int i = 0; i < 9; i++) {
            for (size_t j = 0; j < block.size(); j += 4096)
                block[j] = static_cast<char>('a' + i);
            ASSERT_EQ(write_all(fd.get(), block.data(), block.size()), 0);
            written += static_cast<off_t>(block.size());
            writeback_wrote(&writeback, written);
        }
        EXPECT_FALSE(writeback.given_up);
        EXPECT_GT(writeback.started, 0);  // some of it was handed to the disk
        writeback_end(&writeback);
        EXPECT_FALSE(writeback.pending);
    }
    EXPECT_EQ(fsync(fd.get()), 0);
    std::string back(static_cast<size_t>(written), '\0');
    ASSERT_EQ(pread_full(fd.get(), &back[0], back.size(), 0), written);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(back[static_cast<size_t>(i) * block.size() + 4096], 'a' + i) << i;
    ASSERT_EQ(fd.reset(), 0);
    unlink(path);
}

}  // namespace
