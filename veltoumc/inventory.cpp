// The mirror inventory: reading and checking the packages lying in the
// mirror directory, selecting what to download, writing the mirror's index.
#include "inventory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atomicfile.h"
#include "check_cache.h"
#include "crc.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "index.h"
#include "messages.h"
#include "nupformat.h"
#include "texts.h"

namespace {

// The update applier reads the same files by looser rules of its own
// (veltoupd/package.cpp: markers in any case wherever it reads, keys found
// anywhere in the header text). The mirror keeps its stricter reading
// (markers in exact case, by their bracketed names alone; the header marker
// in the first 1024 bytes; keys only at the start of a line, parsed by the
// update index's key parser), since what it accepts here it lists in the
// mirror's admin.ver for further mirrors: loosening it would change what
// every mirror offers. mknup writes headers that read the same by both.
// Only the marker search and the payload's CRC are shared (nupformat).
const int kHeadScan = 1024;  // the header marker must begin in these bytes
// A marker counts only with 16 bytes from its "[" on within what was read.
const size_t kMarkerRoom = 16;
// The data marker is searched in the first 64 KiB (4 KiB when no larger
// buffer can be had); the payload is read in blocks of up to 128 KiB: each
// block is still in the CPU's cache when the CRC runs over it, and the
// kernel's read-ahead keeps the disk busy meanwhile (1 MiB blocks measured
// 1.2 to 1.6 times slower).
const size_t kMarkerWindow = 65536;
const size_t kWorkSizes[] = {128u << 10, kMarkerWindow, 4096};

// Offset of the first marker (its bracketed name, exact case) in buf (n
// bytes) that begins before n - 15, or -1.
long find_marker(const char *buf, long n, const char *marker) {
    return find_nup_marker(buf, static_cast<size_t>(n), marker, kNupMarkerLen, kMarkerRoom,
                           kMarkerExactCase, nullptr);
}

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// The work buffer of a payload check, of the first size that can be had.
std::unique_ptr<char, FreeDeleter> work_buffer(size_t *size) {
    char *p = nullptr;
    for (size_t s : kWorkSizes) {
        *size = s;
        if ((p = static_cast<char *>(malloc(s))) != nullptr) break;
    }
    return std::unique_ptr<char, FreeDeleter>(p);
}

// Read the header lines after the marker line from f (positioned at the
// marker) into record, up to the data marker or a 0x1A line; *ended (may be
// null) tells whether such a line ended them, not the end of f. Returns 0,
// or kNupUnreadable when a read fails.
int read_header_lines(FILE *f, t_nup *record, bool *ended = nullptr) {
    char line[kLineSize];
    if (ended) *ended = false;
    if (!fgets(line, sizeof line, f)) return ferror(f) ? kNupUnreadable : 0;  // the marker line
    while (fgets(line, sizeof line, f)) {
        strip_crlf(line);
        if (line[0] == '[' || line[0] == 0x1A) {
            if (ended) *ended = true;
            return 0;
        }
        if (line[0] == '\0') continue;
        prs_check_nup(line, record);  // an unknown line is passed over silently
    }
    return ferror(f) ? kNupUnreadable : 0;
}

// Read the header of the package open as f, from its start, into record
// (cleared first); *ended as read_header_lines. Returns 0, -1 (no header
// marker) or kNupUnreadable.
int read_header_from(FILE *f, t_nup *record, bool *ended) {
    memset(record, 0, sizeof *record);
    char head[kHeadScan];
    long n = static_cast<long>(fread(head, 1, sizeof head, f));
    if (ferror(f)) return kNupUnreadable;
    long mark = find_marker(head, n, kNupInfoMarker);
    if (mark < 0) return -1;
    if (fseek(f, mark, SEEK_SET) != 0) return kNupUnreadable;
    return read_header_lines(f, record, ended) != 0 ? kNupUnreadable : 0;
}

// ---- The headers read in this run ----------------------------------------------
// A package's header is read once a run: the scans after the first, and
// the one after the parallel check, take it as it was read while its file
// (device, inode, size and modification time) stays the same.

struct t_seen_key {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator==(const t_seen_key &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
    }
};

struct t_seen_hash {
    size_t operator()(const t_seen_key &k) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 1000003u ^
                                               static_cast<unsigned long long>(k.dev) ^
                                               static_cast<unsigned long long>(k.nsec));
    }
};

std::unordered_map<t_seen_key, t_nup, t_seen_hash> seen_headers;
std::mutex seen_lock;

t_seen_key seen_key(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void remember_header(const struct stat &st, const t_nup &record) {
    std::lock_guard<std::mutex> hold(seen_lock);
    try {
        seen_headers[seen_key(st)] = record;
    } catch (const std::bad_alloc &) {
        // Not remembered: the header is read again.
    }
}

bool recall_header(const struct stat &st, t_nup *record) {
    std::lock_guard<std::mutex> hold(seen_lock);
    auto it = seen_headers.find(seen_key(st));
    if (it == seen_headers.end()) return false;
    *record = it->second;
    return true;
}

int32_t disk_size_of(const struct stat &st) {
    return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

static_assert(static_cast<int>(kCheckDigestBytes) == static_cast<int>(kSigDigestBytes),
              "the cache keeps the signature's hash");

// Feed a block of a package's read to the signature's hash (t_block_watch).
void hash_block(void *hash, off_t, const char *buf, size_t n) {
    sig_hash_update(static_cast<t_sig_hash *>(hash), buf, n);
}

// Feed the bytes of fd from offset from to its end to hash, read through buf
// (size bytes). Returns 0, or kNupUnreadable when a read fails.
int hash_rest(int fd, off_t from, char *buf, size_t size, t_sig_hash *hash) {
    for (;;) {
        ssize_t n = pread_full(fd, buf, size, from);
        if (n < 0) return kNupUnreadable;
        if (n == 0) return 0;
        sig_hash_update(hash, buf, static_cast<size_t>(n));
        from += n;
    }
}

// The first bytes of a package already read into a work buffer (of size
// bytes): buf holds the first n bytes of the file, the marker window.
struct t_held_start {
    char *buf;
    size_t size;
    ssize_t n;
};

// check_nup over the package file open on fd, read from its start whatever
// the descriptor's offset (which stays where it is, so that several threads
// may check files at once). With digest set, the same read also computes the
// BLAKE2b-512 of the whole file, which a signature is checked against, into
// digest (kCheckDigestBytes), and sets *hashed when it did: so does every
// read of an intact package. With held (may be null), the file's first
// bytes are taken from there, not read again. Returns 0 when the payload is
// intact, -1 when it is damaged, kNupUnreadable (errno set) when a read
// fails: a file that cannot be read is not known to be damaged.
int read_and_check_payload(int fd, const t_nup *record, unsigned char *digest, bool *hashed,
                           const t_held_start *held) {
    if (hashed) *hashed = false;
    // A negative size cannot describe a payload: such a package is damaged.
    if (record->filesize < 0) return -1;
    size_t size = held ? held->size : 0;
    std::unique_ptr<char, FreeDeleter> own;
    if (!held) own = work_buffer(&size);
    char *block = held ? held->buf : own.get();
    if (!block) return -1;
    t_sig_hash hash;
    bool hashing = digest && sig_hash_begin(&hash) == kSigOk;
    // The whole file is read once, front to back: the kernel is told so,
    // unless the first reads take it whole anyway, where telling it costs
    // more than it saves. Its read-ahead then keeps the disk busy; asking
    // for the whole file at once (POSIX_FADV_WILLNEED) made the several
    // checks' reads queue behind each other's and took a third longer.
    if (record->filesize > static_cast<int32_t>(size))
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ssize_t n =
        held ? held->n : pread_full(fd, block, size < kMarkerWindow ? size : kMarkerWindow, 0);
    if (n < 0) return kNupUnreadable;
    long mark = find_marker(block, n, kNupDataMarker);
    if (mark < 0) return -1;
    if (hashing) sig_hash_update(&hash, block, static_cast<size_t>(n));

    uint32_t remaining = static_cast<uint32_t>(record->filesize);
    uint32_t crc = 0;
    // The first block already holds the payload's beginning, unless the
    // marker's last byte lies just beyond it.
    off_t start = mark + static_cast<off_t>(kNupDataMarkerLen);
    off_t at = start;
    if (start <= n) {
        uint32_t have = static_cast<uint32_t>(n - start);
        if (have > remaining) have = remaining;
        crc = c_crc32(block + start, have, crc);
        remaining -= have;
        at = n;
    } else if (hashing) {
        // The hash takes every byte in order: the marker's last byte too.
        char last;
        if (pread_full(fd, &last, 1, n) != 1) return kNupUnreadable;
        sig_hash_update(&hash, &last, 1);
    }
    // The rest is read in blocks of the buffer's size; a file that ends
    // before the payload does leaves some remaining.
    size_t done = 0;
    t_block_watch watch = {hash_block, &hash};
    if (stream_payload_watched(fd, at, remaining, block, size, &crc, -1, hashing ? &watch : nullptr,
                               &done) != kStreamOk)
        return kNupUnreadable;
    remaining -= static_cast<uint32_t>(done);
    int result = (remaining == 0 && crc == record->crc) ? 0 : -1;
    // A signature is only ever checked for an intact package: its hash
    // takes the bytes after the payload too.
    if (result != 0 || !hashing) return result;
    if (hash_rest(fd, at + static_cast<off_t>(done), block, size, &hash) != 0)
        return kNupUnreadable;
    *hashed = sig_hash_final(&hash, digest) == kSigOk;
    return result;
}

// read_and_check_payload, once per file and run: a run checks the mirror
// before its downloads and again for the index it writes afterwards, and a
// downloaded package before it is moved in. With package_keys the read also
// keeps the hash its signature is checked against. A read that failed is
// not kept: the next look reads the file again.
int check_payload(int fd, const t_nup *record, const t_held_start *held = nullptr) {
    struct stat st;
    unsigned char digest[kCheckDigestBytes];
    if (fstat(fd, &st) != 0) return read_and_check_payload(fd, record, nullptr, nullptr, held);
    int result;
    if (check_cache_find(st, record->filesize, record->crc, &result) &&
        (!package_keys || result != 0 || check_cache_digest(st, digest)))
        return result;
    bool hashed = false;
    result = read_and_check_payload(fd, record, package_keys ? digest : nullptr, &hashed, held);
    if (result != kNupUnreadable)
        check_cache_store(st, record->filesize, record->crc, result, hashed ? digest : nullptr);
    return result;
}

// A mirror copy that cannot be used: older than anything offered, so that
// the next run fetches the package again.
void mark_invalid(t_nup *record) {
    record->invalid = 1;
    record->build = 0;
    record->app_build = 0;
}

// Check the package at path against the signature beside it, whose name
// goes to sig (sig_size bytes). Returns kSigOk or the kSig* reason it does
// not count as signed.
int check_in_mirror(const char *path, char *sig, size_t sig_size) {
    if (!sig_file_name(path, sig, sig_size)) return kSigNoSignature;
    return check_package_signature(path, sig).result;
}

// Do the len characters of s end in ".nup", in any case?
bool has_nup_suffix(const char *s, size_t len) {
    return len > 3 && stricmp(s + len - 4, ".nup") == 0;
}

}  // namespace

int check_nup(const t_nup *record, const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    return check_payload(fd.get(), record) == 0 ? 0 : -1;
}

namespace {

// Open the package at path as *f and read its header into record (cleared
// first) and the file's size into disk_size, its state into *st. Returns 0,
// -1 (no header marker) or kNupUnreadable.
int read_nup_header(const char *path, t_nup *record, UniqueFile *f, struct stat *st) {
    memset(record, 0, sizeof *record);
    f->reset(fopen(path, "rb"));
    if (!f->valid()) return kNupUnreadable;
    bool ended;
    int r = read_header_from(f->get(), record, &ended);
    if (r != 0) return r;
    if (fstat(fileno(f->get()), st) != 0) return kNupUnreadable;
    record->disk_size = disk_size_of(*st);
    remember_header(*st, *record);
    return 0;
}

}  // namespace

namespace {

// prs_extract_nup_info from the file itself.
int read_package_file(const char *path, t_nup *record) {
    UniqueFile f;
    struct stat st;
    int r = read_nup_header(path, record, &f, &st);
    if (r != 0) return r;
    // The payload is checked through the descriptor already open: the stream
    // is not read again, only closed.
    r = check_payload(fileno(f.get()), record);
    if (r == kNupUnreadable) return kNupUnreadable;
    if (r != 0) mark_invalid(record);
    return 0;
}

// prs_extract_nup_info for the package at path, whose state st the caller
// took: a package whose header and payload this run has read already (or
// checked as it was received) is taken as it was found, without opening it
// again.
int take_stock(const char *path, const struct stat &st, t_nup *record) {
    int verdict;
    if (recall_header(st, record) &&
        check_cache_find(st, record->filesize, record->crc, &verdict)) {
        if (verdict != 0) mark_invalid(record);
        return 0;
    }
    return read_package_file(path, record);
}

}  // namespace

int prs_extract_nup_info(const char *path, t_nup *record) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return take_stock(path, st, record);
    return read_package_file(path, record);
}

const t_sig_keyring *package_keys;

t_sig_verdict check_package_signature(const char *path, const char *sig_path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return sig_verdict_of(kSigFileUnreadable, package_keys);
    // The hash of the file's bytes, when this run's check of its payload
    // computed it: the file is then not read again.
    unsigned char digest[kCheckDigestBytes];
    struct stat st;
    bool known = fstat(fd.get(), &st) == 0 && check_cache_digest(st, digest);
    return sig_check_digest(fd.get(), known ? digest : nullptr, sig_path, package_keys);
}

namespace {

// A package the scan will take: the package open, its state, and, once a
// worker read its header, what the header declares.
struct t_precheck {
    int fd;
    struct stat st;
    bool large;   // its payload is checked in parts, after the header
    bool parsed;  // the header was read, and filesize and crc hold its values
    int32_t filesize;
    uint32_t crc;
    int first_part, parts;  // its parts in the part list when split, else no parts
};

// A part of a large payload, checked on a thread of its own: the bytes from
// from on, len of them; what it found.
struct t_part {
    int fd;
    off_t from;
    size_t len;
    uint32_t crc;
    size_t done;  // bytes read: fewer than len when the file ends first
    bool failed;  // a read failed
};

// The packages of one batch, their parts, and the open files they use.
struct t_batch {
    std::vector<t_precheck> files;
    std::vector<t_part> parts;
    std::vector<UniqueFd> open_files;
    off_t bytes = 0;  // the size of the batch's files together
};

// Files open at once in a precheck: as many as can be, for each batch costs
// its threads a start and a wait, but well below the descriptors the
// process may hold, whatever the number of packages in the mirror.
const size_t kMostBatchFiles = 512, kLeastBatchFiles = 16;

size_t batch_files() {
    struct rlimit open_files;
    if (getrlimit(RLIMIT_NOFILE, &open_files) != 0) return kLeastBatchFiles;
    if (open_files.rlim_cur == RLIM_INFINITY) return kMostBatchFiles;
    rlim_t half = open_files.rlim_cur > 64 ? (open_files.rlim_cur - 64) / 2 : 0;
    if (half < kLeastBatchFiles) return kLeastBatchFiles;
    return half > kMostBatchFiles ? kMostBatchFiles : static_cast<size_t>(half);
}
// The smallest part a payload is cut into.
const size_t kMinPart = 4u << 20;

// Read the header of the package open on fd (state st) from the first
// window of the file, already in buf (n bytes), into *job and remember it
// for the scan, unless the window cut its lines short. Returns whether it
// read one.
bool header_in_window(const char *buf, ssize_t n, t_precheck *job) {
    if (n <= 0) return false;
    UniqueFile mem(fmemopen(const_cast<char *>(buf), static_cast<size_t>(n), "rb"));
    t_nup record;
    bool ended = false;
    if (!mem.valid() || read_header_from(mem.get(), &record, &ended) != 0) return false;
    if (!ended && n < job->st.st_size) return false;  // the lines go on beyond the window
    record.disk_size = disk_size_of(job->st);
    remember_header(job->st, record);
    job->parsed = true;
    job->filesize = record.filesize;
    job->crc = record.crc;
    return true;
}

// Read one package's header and check its payload on a thread of its own
// (a large one only has its header read here). It only reads with pread:
// the program's own calls (opening and closing files) are all made by the
// main thread, in the order they always had.
void precheck_one(int index, void *context) {
    t_precheck &job = static_cast<t_batch *>(context)->files[static_cast<size_t>(index)];
    size_t size;
    auto buf = work_buffer(&size);
    if (!buf) return;
    ssize_t n = pread_full(job.fd, buf.get(), size < kMarkerWindow ? size : kMarkerWindow, 0);
    if (!header_in_window(buf.get(), n, &job) || job.large) return;
    t_nup record;
    memset(&record, 0, sizeof record);
    record.filesize = job.filesize;
    record.crc = job.crc;
    t_held_start held = {buf.get(), size, n};  // the header's bytes are the payload's first
    check_payload(job.fd, &record, &held);
}

// The CRC-32 of one part of a large payload, on a thread of its own.
void check_part(int index, void *context) {
    t_part &part = static_cast<t_batch *>(context)->parts[static_cast<size_t>(index)];
    size_t size;
    auto buf = work_buffer(&size);
    part.crc = 0;
    part.failed = !buf || stream_payload(part.fd, part.from, part.len, buf.get(), size, &part.crc,
                                         -1, &part.done) != kStreamOk;
}

// Cut the payload of the package job describes (open on job.fd) into parts
// of at least kMinPart bytes, one for each worker, so that a single large
// package is checked on all of them. A payload whose data marker is not
// found is left to the scan: its check tells it is damaged.
void cut_into_parts(t_precheck *job, int workers, std::vector<t_part> *parts) {
    char window[kMarkerWindow];
    ssize_t n = pread_full(job->fd, window, sizeof window, 0);
    long mark = n > 0 ? find_marker(window, n, kNupDataMarker) : -1;
    if (mark < 0) return;
    off_t at = mark + static_cast<off_t>(kNupDataMarkerLen);
    size_t left = static_cast<size_t>(job->filesize);
    size_t part = left / static_cast<size_t>(workers) + 1;
    if (part < kMinPart) part = kMinPart;
    job->first_part = static_cast<int>(parts->size());
    for (; left > 0; job->parts++) {
        size_t len = left < part ? left : part;
        parts->push_back({job->fd, at, len, 0, 0, false});
        at += static_cast<off_t>(len);
        left -= len;
    }
}

// The result of a package checked in parts, joined from them, into the
// check cache (without a digest: a signature's hash needs the file read in
// order, and signed runs check every package whole).
void join_parts(const t_precheck &job, const std::vector<t_part> &parts) {
    uint32_t crc = 0;
    bool whole = true;
    for (int i = 0; i < job.parts; i++) {
        const t_part &p = parts[static_cast<size_t>(job.first_part + i)];
        if (p.failed) return;  // unknown: the scan reads it again and reports it
        crc = i == 0 ? p.crc : c_crc32_combine(crc, p.crc, p.done);
        if (p.done != p.len) whole = false;
    }
    int result = whole && crc == job.crc ? 0 : -1;
    check_cache_store(job.st, job.filesize, job.crc, result, nullptr);
}

// Check the packages of batch several at once: each read and checked on a
// thread, and a package larger than its share of the batch then cut into
// parts spread over all threads, so that one large base module does not
// leave them idle.
void check_batch(t_batch *batch) {
    int workers = check_cache_workers(package_keys != nullptr);
    for (t_precheck &job : batch->files)
        job.large = workers > 1 && !package_keys &&
                    job.st.st_size >= static_cast<off_t>(2 * kMinPart) &&
                    job.st.st_size > batch->bytes / workers;
    check_cache_warm(static_cast<int>(batch->files.size()), workers, precheck_one, batch);
    int known;
    for (t_precheck &job : batch->files)
        if (job.large && job.parsed && job.filesize >= 0 &&
            !check_cache_find(job.st, job.filesize, job.crc, &known))
            cut_into_parts(&job, workers, &batch->parts);
    check_cache_warm(static_cast<int>(batch->parts.size()), workers, check_part, batch);
    for (const t_precheck &job : batch->files)
        if (job.parts > 0) join_parts(job, batch->parts);
}

// Check the mirror's packages several at once before the scan takes them
// one by one, in the directory's order, finding their headers and results
// remembered. They are opened here, in that order, a batch of files at a
// time; a package that cannot be opened or read is left to the scan, which
// reports it, and so is one this run has read before.
void precheck_packages(const char *dir) {
    UniqueDir d(opendir(dir));
    if (!d.valid()) return;
    t_batch batch;
    char path[1024];
    const size_t most = batch_files();
    for (;;) {
        const struct dirent *e = readdir(d.get());
        if (!e || batch.files.size() == most) {
            check_batch(&batch);
            batch = t_batch();
            if (!e) break;
        }
        if (!join_path(path, sizeof path, dir, e->d_name) || !has_nup_suffix(path, strlen(path)))
            continue;
        // O_NONBLOCK: a FIFO under a package's name must not hang the open.
        UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        t_nup seen;
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (check_cache_knows(st) && recall_header(st, &seen)))
            continue;
        batch.files.push_back({fd.get(), st, false, false, 0, 0, 0, 0});
        batch.bytes += st.st_size;
        batch.open_files.push_back(std::move(fd));
    }
}

}  // namespace

int parse_local_nups(const char *dir) {
    return scan_local_nups(dir, nullptr);
}

namespace {

// scan_local_nups, with check_first the packages checked several at once
// before they are taken one by one.
int scan_mirror(const char *dir, int *unreadable, bool check_first) {
    // One warning per run for a mirror holding more than the table.
    static bool warned_full = false;
    int unread = 0;
    if (unreadable) *unreadable = 0;
    loc_nups = 0;
    memset(&loc_base, 0, sizeof loc_base);
    memset(&loc_inc, 0, sizeof loc_inc);
    if (check_first) precheck_packages(dir);
    UniqueDir d(opendir(dir));
    if (!d.valid()) return -1;

    int accepted = 0;
    t_nup scratch;
    char path[1024];
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d.get());
        if (!e) {
            // A listing that stops on an error may have left packages out.
            if (errno != 0) {
                print_error(kLevelError, TXT_CANNOT_READ, dir, strerror(errno));
                unread++;
            }
            break;
        }
        if (!join_path(path, sizeof path, dir, e->d_name)) {
            // The path does not fit: a package is reported, anything else passed over.
            if (has_nup_suffix(e->d_name, strlen(e->d_name)))
                print_error(kLevelWarning, TXT_CANNOT_EXTRACT, path);
            continue;
        }
        if (!has_nup_suffix(path, strlen(path))) continue;
        struct stat st;
        if (stat(path, &st) != 0) {
            // Gone since the listing: it is not in the mirror any more.
            if (errno == ENOENT) continue;
            print_error(kLevelError, TXT_CANNOT_READ, path, strerror(errno));
            unread++;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        int r = take_stock(path, st, &scratch);
        if (r == kNupUnreadable) {
            print_error(kLevelError, TXT_CANNOT_READ, path, strerror(errno));
            unread++;
            continue;
        }
        if (r != 0) {
            print_error(kLevelWarning, TXT_CANNOT_EXTRACT, path);
            continue;
        }
        if (package_keys && !scratch.invalid) {
            // A package or a signature that cannot be read is not known to
            // be unsigned: the scan is incomplete, as for any unread file.
            char sig_path[sizeof path + 8];
            int sig = check_in_mirror(path, sig_path, sizeof sig_path);
            if (sig == kSigFileUnreadable || sig == kSigUnreadable) {
                print_error(kLevelError, TXT_CANNOT_READ, sig == kSigUnreadable ? sig_path : path,
                            sig_result_txt(sig));
                unread++;
                continue;
            }
            if (sig != kSigOk) mark_invalid(&scratch);
        }
        strcpymax(scratch.file, e->d_name, sizeof scratch.file);
        if (strcmp(scratch.type, kTypeBase) == 0) {
            loc_base = scratch;
        } else if (strcmp(scratch.type, kTypeInc) == 0) {
            loc_inc = scratch;
        } else if (t_nup *slot = nup_table_slot(&loc_nup, loc_nups)) {
            *slot = scratch;
            loc_nups++;
        } else {
            // The table holds kMaxNups packages; a further one is left out
            // of the tables, the count and the written index.
            if (!warned_full) print_error(kLevelWarning, TXT_TOO_MANY_PACKAGES, loc_nups, path);
            warned_full = true;
            continue;
        }
        accepted++;
    }
    if (unreadable) *unreadable = unread;
    return accepted;
}

}  // namespace

int scan_local_nups(const char *dir, int *unreadable) {
    return scan_mirror(dir, unreadable, true);
}

t_nup *find_nup_by_name(int count, t_nup *table, const char *name) {
    for (int i = 0; i < count; i++)
        if (stricmp(table[i].type, name) == 0) return &table[i];
    return nullptr;
}

namespace {

// The records of a table by name, for looking up many names at once. A name
// is found as find_nup_by_name finds it, the first record whose type is a
// case-insensitive prefix of it, with one lookup for each of its prefixes
// no longer than a type can be, instead of a comparison with every record:
// a thousand names in a mirror of a thousand packages are a million
// comparisons of names that mostly share their beginnings.
struct t_name_index {
    const t_nup *table;
    int count;
    bool usable;  // false: the index could not be made, find_nup_by_name is asked
    std::unordered_map<std::string, int> first;  // upper-cased type -> its first record
};

// The upper-cased first n characters of s, folded as stricmp folds them.
std::string folded(const char *s, size_t n) {
    char buf[sizeof(t_nup::type)];
    if (n >= sizeof buf) n = sizeof buf - 1;
    memcpy(buf, s, n);
    buf[n] = '\0';
    strupr(buf);
    return std::string(buf, n);
}

void index_names(t_name_index *ix, int count, const t_nup *table) {
    ix->table = table;
    ix->count = count;
    try {
        for (int i = 0; i < count; i++)
            ix->first.emplace(folded(table[i].type, strlen(table[i].type)), i);
        ix->usable = true;
    } catch (const std::bad_alloc &) {
        ix->usable = false;
    }
}

t_nup *find_indexed(const t_name_index &ix, const char *name) {
    if (!ix.usable) return find_nup_by_name(ix.count, const_cast<t_nup *>(ix.table), name);
    size_t len = strnlen(name, sizeof(t_nup::type) - 1);
    int best = -1;
    try {
        std::string key = folded(name, len);
        for (size_t n = 0; n <= len; n++) {
            auto it = ix.first.find(key.substr(0, n));
            if (it != ix.first.end() && (best < 0 || it->second < best)) best = it->second;
        }
    } catch (const std::bad_alloc &) {
        return find_nup_by_name(ix.count, const_cast<t_nup *>(ix.table), name);
    }
    return best < 0 ? nullptr : const_cast<t_nup *>(&ix.table[best]);
}

}  // namespace

int mark_needed_nups(int count, char **names) {
    int32_t level = loc_base.build;
    if (loc_inc.req_mod == loc_base.build && loc_inc.build > loc_base.build) level = loc_inc.build;

    int32_t target = level;
    if (web_base.build > level) {
        web_base.needed = 1;
        target = web_base.build;
    }
    if (web_inc.build > target) web_inc.needed = 1;
    // An incremental update that does not apply to the mirror's base module
    // needs the server's base module. Only when the server lists one: without
    // an [inc] section there is nothing that could fail to apply.
    if (web_inc.type[0] != '\0' && web_inc.req_mod != loc_base.build) web_base.needed = 1;

    int marked = (web_base.needed ? 1 : 0) + (web_inc.needed ? 1 : 0);
    t_name_index offered, held;
    index_names(&offered, web_nups, web_nup.rec);
    index_names(&held, loc_nups, loc_nup.rec);
    for (int i = 0; i < count; i++) {
        t_nup *web = find_indexed(offered, names[i]);
        if (!web) {
            print_error(kLevelWarning, TXT_PACKAGE_NOT_FOUND, names[i]);
            continue;
        }
        const t_nup *loc = find_indexed(held, names[i]);
        int32_t local_build = loc ? loc->app_build : 0;
        if (local_build < web->app_build && !web->needed) {
            web->needed = 1;
            marked++;
        }
    }
    return marked;
}

namespace {

// Does the file at path hold exactly the size bytes of data? A file that
// cannot be read counts as different, so it is written anew.
bool same_content(const char *path, const char *data, size_t size) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) != size)
        return false;
    HeapBuffer old(size ? size : 1);
    return old.valid() && read_full(fd.get(), old.get(), size) == static_cast<ssize_t>(size) &&
           memcmp(old.get(), data, size) == 0;
}

// Is name a temporary file a run leaves in the mirror while it replaces a
// file: "." + admin.ver or a package (or its signature) + ".XXXXXX"?
bool leftover_temp_name(const char *name) {
    size_t inner = temp_beside_name(name);  // between the leading "." and the ".XXXXXX"
    if (inner == 0) return false;
    const char *p = name + 1;
    const char kIndex[] = "admin.ver", kSig[] = ".nup.minisig";
    if (inner == sizeof kIndex - 1 && memcmp(p, kIndex, inner) == 0) return true;
    if (inner >= sizeof kSig - 1 &&
        strnicmp(p + inner - (sizeof kSig - 1), kSig, sizeof kSig - 1) == 0)
        return true;
    return inner >= 4 && strnicmp(p + inner - 4, ".nup", 4) == 0;
}

}  // namespace

int remove_leftover_temps(const char *dir) {
    UniqueDir d(opendir(dir[0] ? dir : "."));
    if (!d.valid()) return -1;
    int removed = 0;
    while (const struct dirent *e = readdir(d.get())) {
        if (!leftover_temp_name(e->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(d.get()), e->d_name, 0) == 0)
            removed++;
        else
            print_error(kLevelWarning, TXT_CANNOT_REMOVE, dir, e->d_name, strerror(errno));
    }
    return removed;
}

int create_admin_ver(const char *dir) {
    char path[1100];
    const char *slash = (dir[0] && dir[strlen(dir) - 1] != '/') ? "/" : "";
    int len = snprintf(path, sizeof path, "%s%sadmin.ver", dir, slash);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        print_error(kLevelError, TXT_CANNOT_CREATE_ADMIN_VER, strerror(ENAMETOOLONG));
        return -1;
    }
    // The index is written only from a complete scan: one that left a
    // package out would describe a mirror that is not there.
    int unreadable = 0;
    // What the run's first look at the mirror found, and what it downloaded,
    // is known: only a file that changed since is read, here and alone.
    int found = scan_mirror(dir, &unreadable, false);
    if (found < 0) print_error(kLevelError, TXT_CANNOT_READ, dir, strerror(errno));
    if (found < 0 || unreadable > 0) {
        print_error(kLevelError, TXT_ADMIN_VER_KEPT, path);
        return -1;
    }

    // The index is composed in memory and then replaces the old one in one
    // step, so a reader of the mirror never sees a half-written index. An
    // index that already says the same is left alone.
    char *data = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&data, &size);
    bool ok = mem != nullptr;
    if (mem) {
        ok = write_nup_info_to_adminver(mem, &loc_base, kWriteBase) == 0 && ok;
        ok = write_nup_info_to_adminver(mem, &loc_inc, kWriteInc) == 0 && ok;
        for (int i = 0; i < loc_nups; i++)
            ok = write_nup_info_to_adminver(mem, &loc_nup[i], kWriteNup) == 0 && ok;
        ok = fclose(mem) == 0 && ok;
    }
    int err = ok ? 0 : ENOMEM;
    if (ok && !same_content(path, data, size)) {
        ok = replace_file_atomic(path, data, size, 0644) == 0;  // the directory flushed too
        if (!ok) err = errno;
    }
    free(data);
    if (!ok) {
        print_error(kLevelError, TXT_CANNOT_CREATE_ADMIN_VER, strerror(err));
        return -1;
    }
    return 0;
}

// ---- A package checked as it is received ---------------------------------------

namespace {

// The n bytes at offset off of a received package, for the hash of the
// file and the CRC-32 of the part that is its payload.
void received_bytes(t_receive_check *rc, off_t off, const char *buf, size_t n) {
    if (rc->hashing) sig_hash_update(&rc->hash, buf, n);
    if (!rc->has_payload) return;
    off_t end = rc->payload + static_cast<off_t>(rc->record.filesize);
    off_t from = off > rc->payload ? off : rc->payload;
    off_t to = off + static_cast<off_t>(n) < end ? off + static_cast<off_t>(n) : end;
    if (from >= to) return;
    rc->crc = c_crc32(buf + (from - off), static_cast<uint32_t>(to - from), rc->crc);
    rc->crc_bytes += static_cast<size_t>(to - from);
}

// Settle what the first block of a received package tells, once it is whole
// (or the file ended): its header, where its payload begins, and the bytes
// of the block that belong to the hash and the CRC.
void settle_head(t_receive_check *rc, bool file_ended) {
    rc->settled = true;
    UniqueFile mem(rc->head_len ? fmemopen(rc->head, rc->head_len, "rb") : nullptr);
    bool ended = false;
    // A header that goes on beyond the block, or none at all, is left to
    // the check that reads the file.
    if (!mem.valid() || read_header_from(mem.get(), &rc->record, &ended) != 0 ||
        (!ended && !file_ended))
        return;
    rc->usable = true;
    long mark = find_marker(rc->head, static_cast<long>(rc->head_len), kNupDataMarker);
    rc->has_payload = mark >= 0 && rc->record.filesize >= 0;
    if (rc->has_payload) rc->payload = mark + static_cast<off_t>(kNupDataMarkerLen);
    received_bytes(rc, 0, rc->head, rc->head_len);
}

// The next block of the body, as the download writes it (t_block_watch).
void receive_check_see(void *context, off_t off, const char *buf, size_t n) {
    t_receive_check *rc = static_cast<t_receive_check *>(context);
    // Only bytes in their order make a check.
    if (rc->lost || off != rc->received) {
        rc->lost = true;
        return;
    }
    rc->received += static_cast<off_t>(n);
    if (!rc->settled) {
        size_t take = sizeof rc->head - rc->head_len;
        if (take > n) take = n;
        memcpy(rc->head + rc->head_len, buf, take);
        rc->head_len += take;
        if (rc->head_len < sizeof rc->head) return;
        settle_head(rc, false);
        buf += take;
        off += static_cast<off_t>(take);
        n -= take;
    }
    if (rc->usable && n > 0) received_bytes(rc, off, buf, n);
}

}  // namespace

void receive_check_begin(t_receive_check *rc) {
    rc->head_len = 0;
    rc->received = 0;
    rc->settled = rc->usable = rc->has_payload = rc->lost = false;
    rc->payload = 0;
    rc->crc = 0;
    rc->crc_bytes = 0;
    memset(&rc->record, 0, sizeof rc->record);
    rc->hashing = package_keys && sig_hash_begin(&rc->hash) == kSigOk;
    rc->watch = {receive_check_see, rc};
}

void receive_check_end(t_receive_check *rc, const char *path) {
    if (!rc->settled && !rc->lost) settle_head(rc, true);
    struct stat st;
    // The file must hold exactly the bytes that were seen.
    if (rc->lost || !rc->usable || stat(path, &st) != 0 || st.st_size != rc->received) return;
    const t_nup &h = rc->record;
    bool intact =
        rc->has_payload && rc->crc_bytes == static_cast<size_t>(h.filesize) && rc->crc == h.crc;
    unsigned char digest[kCheckDigestBytes];
    bool hashed = intact && rc->hashing && sig_hash_final(&rc->hash, digest) == kSigOk;
    t_nup seen = h;
    seen.disk_size = disk_size_of(st);
    remember_header(st, seen);
    check_cache_store(st, h.filesize, h.crc, intact ? 0 : -1, hashed ? digest : nullptr);
}
