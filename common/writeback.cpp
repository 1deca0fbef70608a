#include "writeback.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace {

// Writeback is started every this many bytes: large enough that the calls
// cost nothing beside the writes, small enough that the tail is short.
const off_t kChunk = 8 << 20;

// sync_file_range is Linux's alone; VELTO_PORTABLE builds take the road
// other systems take.
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE) && !defined(VELTO_PORTABLE)
#define VELTO_SYNC_FILE_RANGE 1
#endif

#if !defined(VELTO_SYNC_FILE_RANGE)
// The flush aio_fsync asks for: the data, not every attribute.
#ifdef O_DSYNC
const int kFlushKind = O_DSYNC;
#else
const int kFlushKind = O_SYNC;
#endif

// Collect the asynchronous flush if it is done (or wait for it with wait
// set). Returns whether none is under way now.
bool collect(t_writeback *w, bool wait) {
    if (!w->pending) return true;
    const struct aiocb *list[1] = {&w->cb};
    while (aio_error(&w->cb) == EINPROGRESS) {
        if (!wait) return false;
        aio_suspend(list, 1, nullptr);
    }
    aio_return(&w->cb);
    w->pending = false;
    return true;
}
#endif

}  // namespace

t_writeback::t_writeback(int file) : fd(file), started(0), pending(false), given_up(false), cb() {}

t_writeback::~t_writeback() {
    writeback_end(this);
}

void writeback_wrote(t_writeback *w, off_t written) {
    if (w->given_up || written - w->started < kChunk) return;
#ifdef VELTO_SYNC_FILE_RANGE
    // Starts the write of the pages not yet under way and returns; a disk
    // that falls behind makes it wait, which holds the writer to its pace.
    if (sync_file_range(w->fd, w->started, written - w->started, SYNC_FILE_RANGE_WRITE) != 0)
        w->given_up = true;
    w->started = written;
#else
    // One flush at a time: the next begins once the last is done, and takes
    // everything written by then.
    if (!collect(w, false)) return;
    memset(&w->cb, 0, sizeof w->cb);
    w->cb.aio_fildes = w->fd;
    if (aio_fsync(kFlushKind, &w->cb) == 0) {
        w->pending = true;
        w->started = written;
    } else {
        w->given_up = true;
    }
#endif
}

void writeback_end(t_writeback *w) {
#ifndef VELTO_SYNC_FILE_RANGE
    collect(w, true);
#else
    (void)w;
#endif
}
