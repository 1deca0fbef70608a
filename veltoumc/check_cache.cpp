#include "check_cache.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// One checked file: what identifies it and its contents' state, the header
// values it was checked against, and the outcome.
struct t_checked {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    int32_t filesize;
    uint32_t crc;
    int result;
    bool hashed;  // digest holds the file's BLAKE2b-512
    unsigned char digest[kCheckDigestBytes];
};

// More than a mirror holds: its table of environment packages, the base
// module, the incremental update and what was downloaded beside them.
const int kChecked = 256;
t_checked checked[kChecked];
int used, oldest;  // entries in use; the one to give up next when full
std::mutex table_lock;

// Two to four checks at once: the CRC of one file runs while the kernel
// copies another's pages, and a disk still sees few streams at a time.
const unsigned kMaxWorkers = 4;

// Does c describe the file st describes, its contents unchanged?
bool same_file(const t_checked &c, const struct stat &st) {
    return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
           c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

bool same(const t_checked &c, const struct stat &st, int32_t filesize, uint32_t crc) {
    return same_file(c, st) && c.filesize == filesize && c.crc == crc;
}

}  // namespace

bool check_cache_find(const struct stat &st, int32_t filesize, uint32_t crc, int *result) {
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < used; i++) {
        if (same(checked[i], st, filesize, crc)) {
            *result = checked[i].result;
            return true;
        }
    }
    return false;
}

bool check_cache_digest(const struct stat &st, unsigned char *digest) {
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < used; i++) {
        if (same_file(checked[i], st) && checked[i].hashed) {
            memcpy(digest, checked[i].digest, kCheckDigestBytes);
            return true;
        }
    }
    return false;
}

void check_cache_store(const struct stat &st, int32_t filesize, uint32_t crc, int result,
                       const unsigned char *digest) {
    std::lock_guard<std::mutex> hold(table_lock);
    int slot = -1;
    for (int i = 0; i < used && slot < 0; i++)
        if (checked[i].dev == st.st_dev && checked[i].ino == st.st_ino) slot = i;
    if (slot < 0 && used < kChecked) slot = used++;
    if (slot < 0) {
        slot = oldest;
        oldest = (oldest + 1) % kChecked;
    }
    t_checked &c = checked[slot];
    // A check against other header values keeps the digest of the same bytes.
    bool keep_digest = !digest && c.hashed && same_file(c, st);
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    c.filesize = filesize;
    c.crc = crc;
    c.result = result;
    c.hashed = digest != nullptr || keep_digest;
    if (digest) memcpy(c.digest, digest, kCheckDigestBytes);
}

void check_cache_warm(int count, void (*check)(int index, void *context), void *context) {
    if (count > kCheckCacheFiles) count = kCheckCacheFiles;
    std::atomic<int> next(0);
    auto work = [&] {
        for (int i; (i = next++) < count;)
            check(i, context);
    };
    unsigned cores = std::thread::hardware_concurrency();
    unsigned n = cores < kMaxWorkers ? cores : kMaxWorkers;
    if (n > static_cast<unsigned>(count)) n = static_cast<unsigned>(count);
    std::thread workers[kMaxWorkers];
    unsigned started = 0;
    for (; started + 1 < n; started++) {
        try {
            workers[started] = std::thread(work);
        } catch (const std::system_error &) {
            break;  // no further thread: the ones running and this one do the rest
        }
    }
    work();
    for (unsigned i = 0; i < started; i++)
        workers[i].join();
}
