// The pipe of blocks to a consumer on its own thread: every byte arrives
// once and in order, whatever the sizes of the blocks put (larger than a
// slot, smaller, empty), and finishing waits for the last of them.
#include "blockpipe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void Append(void *out, const char *buf, size_t n) {
    static_cast<std::string *>(out)->append(buf, n);
}

TEST(BlockPipe, EveryByteArrivesOnceAndInOrder) {
    std::string data(3 * t_block_pipe::kSlotBytes * t_block_pipe::kSlots + 12345, '\0');
    unsigned x = 1;
    for (char &c : data)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "on its thread" : "in the caller");
        std::string got;
        t_block_pipe pipe;
        if (threaded) {
            ASSERT_TRUE(block_pipe_start(&pipe, Append, &got));
        } else {
            pipe.consume = Append;  // as when no thread could be started
            pipe.context = &got;
        }
        size_t at = 0;
        for (size_t step = 0; at < data.size(); step = step * 3 + 1) {
            size_t n = std::min(step, data.size() - at);
            block_pipe_put(&pipe, data.data() + at, n);
            at += n;
        }
        block_pipe_finish(&pipe);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

}  // namespace
