#include "blockpipe.h"

#include <stdlib.h>
#include <string.h>

#include <system_error>

namespace {

// The consumer's thread: blocks in order until the pipe is closed and empty.
void consume_all(t_block_pipe *p) {
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->changed.wait(hold, [p] { return p->count > 0 || p->closed; });
        if (p->count == 0) return;
        int slot = p->head;
        hold.unlock();
        p->consume(p->context, p->slots[slot], p->lens[slot]);
        hold.lock();
        p->head = (p->head + 1) % t_block_pipe::kSlots;
        p->count--;
        p->changed.notify_all();
    }
}

}  // namespace

t_block_pipe::t_block_pipe()
    : consume(nullptr),
      context(nullptr),
      threaded(false),
      slots(),
      lens(),
      head(0),
      count(0),
      closed(false) {}

t_block_pipe::~t_block_pipe() {
    block_pipe_finish(this);
    for (char *slot : slots)
        free(slot);
}

bool block_pipe_start(t_block_pipe *p, t_block_consumer consume, void *context) {
    p->consume = consume;
    p->context = context;
    for (char *&slot : p->slots)
        if (!(slot = static_cast<char *>(malloc(t_block_pipe::kSlotBytes)))) return false;
    try {
        p->thread = std::thread(consume_all, p);
    } catch (const std::system_error &) {
        return false;
    }
    p->threaded = true;
    return true;
}

void block_pipe_put(t_block_pipe *p, const char *buf, size_t n) {
    if (!p->threaded) {
        if (p->consume && n > 0) p->consume(p->context, buf, n);
        return;
    }
    while (n > 0) {
        size_t take = n < t_block_pipe::kSlotBytes ? n : t_block_pipe::kSlotBytes;
        std::unique_lock<std::mutex> hold(p->lock);
        p->changed.wait(hold, [p] { return p->count < t_block_pipe::kSlots; });
        int slot = (p->head + p->count) % t_block_pipe::kSlots;
        hold.unlock();
        // The slot is the reader's until it is counted: the consumer never
        // looks past the blocks counted.
        memcpy(p->slots[slot], buf, take);
        p->lens[slot] = take;
        hold.lock();
        p->count++;
        p->changed.notify_all();
        buf += take;
        n -= take;
    }
}

void block_pipe_finish(t_block_pipe *p) {
    if (!p->threaded) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->closed = true;
    }
    p->changed.notify_all();
    p->thread.join();
    p->threaded = false;
}
