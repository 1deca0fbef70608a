#include "check_cache.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// What identifies a file.
struct t_file_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const t_file_key &o) const { return dev == o.dev && ino == o.ino; }
};

struct t_file_key_hash {
    size_t operator()(const t_file_key &k) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 1000003u ^
                                               static_cast<unsigned long long>(k.dev));
    }
};

// One checked file: its contents' state, the header values it was checked
// against, and the outcome.
struct t_checked {
    off_t size;
    struct timespec mtime;
    int32_t filesize;
    uint32_t crc;
    int result;
    bool hashed;  // digest holds the file's BLAKE2b-512
    unsigned char digest[kCheckDigestBytes];
};

// Every file checked in the run, however many the mirror holds: a table
// that gave up old entries would have a large mirror read twice.
std::unordered_map<t_file_key, t_checked, t_file_key_hash> checked;
std::mutex table_lock;

// Two to four checks at once: the CRC of one file runs while the kernel
// copies another's pages, and a disk still sees few streams at a time.
const unsigned kMaxWorkers = 4;
// A check that also computes a signature's hash spends most of its time
// hashing, at a sixteenth of the speed the CRC-32 runs: up to eight then,
// where there are the cores.
const unsigned kMaxHashingWorkers = 8;

// The entry of the file st describes, its contents unchanged, or null.
const t_checked *entry_of(const struct stat &st) {
    auto it = checked.find(t_file_key{st.st_dev, st.st_ino});
    if (it == checked.end()) return nullptr;
    const t_checked &c = it->second;
    bool same = c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
                c.mtime.tv_nsec == st.st_mtim.tv_nsec;
    return same ? &c : nullptr;
}

}  // namespace

bool check_cache_find(const struct stat &st, int32_t filesize, uint32_t crc, int *result) {
    std::lock_guard<std::mutex> hold(table_lock);
    const t_checked *c = entry_of(st);
    if (!c || c->filesize != filesize || c->crc != crc) return false;
    *result = c->result;
    return true;
}

bool check_cache_knows(const struct stat &st) {
    std::lock_guard<std::mutex> hold(table_lock);
    return entry_of(st) != nullptr;
}

bool check_cache_digest(const struct stat &st, unsigned char *digest) {
    std::lock_guard<std::mutex> hold(table_lock);
    const t_checked *c = entry_of(st);
    if (!c || !c->hashed) return false;
    memcpy(digest, c->digest, kCheckDigestBytes);
    return true;
}

void check_cache_store(const struct stat &st, int32_t filesize, uint32_t crc, int result,
                       const unsigned char *digest) {
    std::lock_guard<std::mutex> hold(table_lock);
    // A check against other header values keeps the digest of the same bytes.
    const t_checked *old = entry_of(st);
    t_checked c = {};
    if (old && !digest && old->hashed) {
        c.hashed = true;
        memcpy(c.digest, old->digest, kCheckDigestBytes);
    }
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    c.filesize = filesize;
    c.crc = crc;
    c.result = result;
    if (digest) {
        c.hashed = true;
        memcpy(c.digest, digest, kCheckDigestBytes);
    }
    try {
        checked[t_file_key{st.st_dev, st.st_ino}] = c;
    } catch (const std::bad_alloc &) {
        // Not remembered: the file is read again when it is looked at next.
    }
}

int check_cache_workers(bool hashing) {
    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) cores = 1;
    unsigned most = hashing ? kMaxHashingWorkers : kMaxWorkers;
    return static_cast<int>(cores < most ? cores : most);
}

void check_cache_warm(int count, int workers, void (*check)(int index, void *context),
                      void *context) {
    std::atomic<int> next(0);
    auto work = [&] {
        for (int i; (i = next++) < count;)
            check(i, context);
    };
    unsigned n = workers < 1 ? 1 : static_cast<unsigned>(workers);
    if (n > kMaxHashingWorkers) n = kMaxHashingWorkers;
    if (n > static_cast<unsigned>(count)) n = static_cast<unsigned>(count);
    // The checks run on threads of their own while this one waits, so that
    // the calls this thread makes are the same from run to run whichever
    // thread took which check; one check alone needs no thread.
    std::thread threads[kMaxHashingWorkers];
    unsigned started = 0;
    for (; n > 1 && started < n; started++) {
        try {
            threads[started] = std::thread(work);
        } catch (const std::system_error &) {
            break;  // no further thread: the ones running and this one do the rest
        }
    }
    if (started < 2) work();
    for (unsigned i = 0; i < started; i++)
        threads[i].join();
}
