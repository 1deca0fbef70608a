// The blocks of a stream handed, in their order, to a function that runs on
// a thread of its own: a reader that must also hash what it reads pays only
// for a copy, and the hash runs beside its reading, checking and writing.
// Where no thread can be started the function runs in the caller, as if
// there were no pipe. Uses only the C++ library.
#ifndef VELTO_BLOCKPIPE_H
#define VELTO_BLOCKPIPE_H

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// consume(context, buf, n) for each block, in the order they were put.
typedef void (*t_block_consumer)(void *context, const char *buf, size_t n);

// A pipe of blocks to one consumer. Its destructor finishes it.
struct t_block_pipe {
    static const int kSlots = 4;                 // blocks under way at once
    static const size_t kSlotBytes = 256 << 10;  // a block larger than this goes in pieces
    t_block_consumer consume;
    void *context;
    bool threaded;  // the consumer runs on a thread of its own
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    char *slots[kSlots];
    size_t lens[kSlots];
    int head, count;  // the next block to consume; blocks waiting
    bool closed;      // no more blocks come
    t_block_pipe();
    ~t_block_pipe();
    t_block_pipe(const t_block_pipe &) = delete;
    t_block_pipe &operator=(const t_block_pipe &) = delete;
};

// Start the pipe to consume(context, ...). Returns whether the consumer runs
// on a thread of its own (false: block_pipe_put calls it at once).
bool block_pipe_start(t_block_pipe *p, t_block_consumer consume, void *context);

// Hand the n bytes at buf to the consumer: copied, so buf may be used again
// at once; waits while every slot is under way.
void block_pipe_put(t_block_pipe *p, const char *buf, size_t n);

// Wait until every block put is consumed, and end the thread. Put nothing
// after it.
void block_pipe_finish(t_block_pipe *p);

#endif
