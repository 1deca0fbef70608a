// Small owners for descriptors, streams, directories and heap blocks, and
// the file operations every program needs: replacing a file atomically and
// making renames durable.
#ifndef VELTO_FILEUTIL_H
#define VELTO_FILEUTIL_H

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

// Closes its descriptor when it goes out of scope.
class UniqueFd {
   public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Close now; returns close()'s result (0 when nothing was open).
    int reset(int fd = -1) {
        int r = 0;
        if (fd_ >= 0) r = ::close(fd_);
        fd_ = fd;
        return r;
    }

   private:
    int fd_;
};

// Closes its stream when it goes out of scope.
class UniqueFile {
   public:
    explicit UniqueFile(FILE *f = nullptr) : f_(f) {}
    ~UniqueFile() { reset(); }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    FILE *get() const { return f_; }
    bool valid() const { return f_ != nullptr; }
    // Close now; returns fclose()'s result (0 when nothing was open).
    int reset(FILE *f = nullptr) {
        int r = 0;
        if (f_) r = fclose(f_);
        f_ = f;
        return r;
    }

   private:
    FILE *f_;
};

// Closes its directory stream when it goes out of scope.
class UniqueDir {
   public:
    explicit UniqueDir(DIR *d = nullptr) : d_(d) {}
    ~UniqueDir() {
        if (d_) closedir(d_);
    }
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    DIR *get() const { return d_; }
    bool valid() const { return d_ != nullptr; }

   private:
    DIR *d_;
};

// Frees its malloc'ed block of n bytes when it goes out of scope; get() is
// null when the block could not be had.
class HeapBuffer {
   public:
    explicit HeapBuffer(size_t n) : p_(static_cast<char *>(malloc(n))) {}
    ~HeapBuffer() { free(p_); }
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    char *get() const { return p_; }
    bool valid() const { return p_ != nullptr; }

   private:
    char *p_;
};

// Someone else who sees every block a reader or writer passes through its
// buffer: see(context, off, buf, n) with the block's offset in the file, so
// that one pass over the bytes serves another check of them.
struct t_block_watch {
    void (*see)(void *context, off_t off, const char *buf, size_t n);
    void *context;
};

// Write all len bytes, retrying short writes and EINTR. Returns 0, or -1
// with errno set.
int write_all(int fd, const void *buf, size_t len);

// Read up to len bytes, retrying short reads and EINTR, stopping only at end
// of file. Returns the count read, or -1 with errno set.
ssize_t read_full(int fd, void *buf, size_t len);

// Read up to len bytes at offset off, as read_full, leaving fd's offset
// where it is. Returns the count read, or -1 with errno set.
ssize_t pread_full(int fd, void *buf, size_t len, off_t off);

// Replace path with len bytes of data as one step: the bytes go to a new
// file beside path (created exclusively), are flushed to disk, get mode
// `mode` and are renamed over path. A reader sees the old file or the new
// one, never a part. On failure nothing is left behind and path is
// unchanged. The rename is then made durable (sync_parent_directory); when
// that fails path already holds the new bytes, which a crash may undo.
// Returns 0, or -1 with errno set.
int replace_file_atomic(const char *path, const void *data, size_t len, mode_t mode);

// Create a file beside `path` for writing, exclusively, mode 0600 until
// finished: its name is path's directory + "." + path's name + ".XXXXXX".
// Stores the name in tmp (tmp_size bytes). Returns the descriptor or -1.
int create_temp_beside(const char *path, char *tmp, size_t tmp_size);

// Open path for reading as a text stream. A directory is refused like a
// file that cannot be opened, so that no reader takes it for an empty file.
// Returns the stream, or null with errno set (EISDIR for a directory).
FILE *fopen_for_reading(const char *path);

// 1 when path names the very file open on fd (same device and inode), 0
// when it names another or either cannot be looked at.
int same_file(int fd, const char *path);

// Make the entries of directory dir (empty: the current one) durable: a
// rename into it survives a crash once this returned 0. Returns 0, or -1
// with errno set.
int sync_directory(const char *dir);

// The same for the directory that holds path (its part up to the last "/").
int sync_parent_directory(const char *path);

#endif
