// Writeback of a file while it is being written: what has been written is
// handed to the disk as the file grows, so that the fsync that makes the
// file durable waits only for its tail instead of for all of it, and the
// disk works while the data still comes. Linux starts it with
// sync_file_range; elsewhere (and in VELTO_PORTABLE builds) an asynchronous
// fdatasync (aio_fsync) runs beside the writes. Nothing is made durable
// here: the caller's fsync still does that. Uses only the system.
#ifndef VELTO_WRITEBACK_H
#define VELTO_WRITEBACK_H

#include <aio.h>
#include <sys/types.h>

// The writeback of one file open for writing on fd. Its destructor waits for
// what it started (writeback_end), so it must go out of scope before the
// descriptor is closed.
struct t_writeback {
    int fd;
    off_t started;    // the bytes whose writeback has been started
    bool pending;     // an asynchronous flush is under way (portable road)
    bool given_up;    // the system refused: the final fsync does it all
    struct aiocb cb;  // that flush
    explicit t_writeback(int file);
    ~t_writeback();
    t_writeback(const t_writeback &) = delete;
    t_writeback &operator=(const t_writeback &) = delete;
};

// The file holds its first written bytes now: start the writeback of what
// has not been started, once enough has come to be worth it. Failures are
// passed over (the final fsync reports what matters).
void writeback_wrote(t_writeback *w, off_t written);

// Wait for an asynchronous flush this writeback started, if any.
void writeback_end(t_writeback *w);

#endif
