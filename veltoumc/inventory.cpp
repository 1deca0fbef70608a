// The mirror inventory: reading and checking the packages lying in the
// mirror directory, selecting what to download, writing the mirror's index.
#include "inventory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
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
// marker) into record, up to the data marker or a 0x1A line. Returns 0, or
// kNupUnreadable when a read fails.
int read_header_lines(FILE *f, t_nup *record) {
    char line[kLineSize];
    if (!fgets(line, sizeof line, f)) return ferror(f) ? kNupUnreadable : 0;  // the marker line
    while (fgets(line, sizeof line, f)) {
        strip_crlf(line);
        if (line[0] == '[' || line[0] == 0x1A) return 0;
        if (line[0] == '\0') continue;
        prs_check_nup(line, record);  // an unknown line is passed over silently
    }
    return ferror(f) ? kNupUnreadable : 0;
}

// check_nup over the package file open on fd, read from its start whatever
// the descriptor's offset (which stays where it is, so that several threads
// may check files at once). Returns 0 when the payload is intact, -1 when it
// is damaged, kNupUnreadable (errno set) when a read fails: a file that
// cannot be read is not known to be damaged.
int read_and_check_payload(int fd, const t_nup *record) {
    // A negative size cannot describe a payload: such a package is damaged.
    if (record->filesize < 0) return -1;
    size_t size;
    auto buf = work_buffer(&size);
    if (!buf) return -1;
    // The whole file is read once, front to back.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ssize_t n = pread_full(fd, buf.get(), size < kMarkerWindow ? size : kMarkerWindow, 0);
    if (n < 0) return kNupUnreadable;
    long mark = find_marker(buf.get(), n, kNupDataMarker);
    if (mark < 0) return -1;

    uint32_t remaining = static_cast<uint32_t>(record->filesize);
    uint32_t crc = 0;
    // The first block already holds the payload's beginning, unless the
    // marker's last byte lies just beyond it.
    off_t start = mark + static_cast<off_t>(kNupDataMarkerLen);
    off_t at = start;
    if (start <= n) {
        uint32_t have = static_cast<uint32_t>(n - start);
        if (have > remaining) have = remaining;
        crc = c_crc32(buf.get() + start, have, crc);
        remaining -= have;
        at = n;
    }
    // The rest is read in blocks of the buffer's size; a file that ends
    // before the payload does leaves some remaining.
    size_t done = 0;
    if (stream_payload(fd, at, remaining, buf.get(), size, &crc, -1, &done) != kStreamOk)
        return kNupUnreadable;
    remaining -= static_cast<uint32_t>(done);
    return (remaining == 0 && crc == record->crc) ? 0 : -1;
}

// read_and_check_payload, once per file and run: a run checks the mirror
// before its downloads and again for the index it writes afterwards, and a
// downloaded package before it is moved in. A read that failed is not kept:
// the next look reads the file again.
int check_payload(int fd, const t_nup *record) {
    struct stat st;
    if (fstat(fd, &st) != 0) return read_and_check_payload(fd, record);
    int result;
    if (check_cache_find(st, record->filesize, record->crc, &result)) return result;
    result = read_and_check_payload(fd, record);
    if (result != kNupUnreadable) check_cache_store(st, record->filesize, record->crc, result);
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
    char head[kHeadScan];
    long n = static_cast<long>(fread(head, 1, sizeof head, f->get()));
    if (ferror(f->get())) return kNupUnreadable;
    long mark = find_marker(head, n, kNupInfoMarker);
    if (mark < 0) return -1;
    if (fseek(f->get(), mark, SEEK_SET) != 0) return kNupUnreadable;
    if (read_header_lines(f->get(), record) != 0) return kNupUnreadable;
    if (fstat(fileno(f->get()), st) != 0) return kNupUnreadable;
    record->disk_size = st->st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st->st_size);
    return 0;
}

}  // namespace

int prs_extract_nup_info(const char *path, t_nup *record) {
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

const t_sig_keyring *package_keys;

t_sig_verdict check_package_signature(const char *path, const char *sig_path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return sig_verdict_of(kSigFileUnreadable, package_keys);
    return sig_check_fd(fd.get(), sig_path, package_keys);
}

namespace {

// A package whose payload the scan will check: the package open and what
// its header declares.
struct t_precheck {
    int fd;
    int32_t filesize;
    uint32_t crc;
};

// Check one package on a thread of its own. It only reads with pread: the
// program's own calls (opening, reading, closing files) are all made by the
// main thread, in the order they always had.
void precheck_one(int index, void *context) {
    const t_precheck &job = static_cast<const t_precheck *>(context)[index];
    t_nup record;
    memset(&record, 0, sizeof record);
    record.filesize = job.filesize;
    record.crc = job.crc;
    check_payload(job.fd, &record);
}

// Check the mirror's packages several at once before the scan takes them
// one by one, in the directory's order, finding their results remembered.
// Their headers are read here, in that order; a package that cannot be read
// is left to the scan, which reports it.
void precheck_packages(const char *dir) {
    UniqueDir d(opendir(dir));
    if (!d.valid()) return;
    std::vector<UniqueFd> open_files;
    std::vector<t_precheck> jobs;
    char path[1024];
    while (const struct dirent *e = readdir(d.get())) {
        if (jobs.size() == static_cast<size_t>(kCheckCacheFiles)) break;
        if (!join_path(path, sizeof path, dir, e->d_name) || !has_nup_suffix(path, strlen(path)))
            continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        t_nup record;
        UniqueFile f;
        int known;
        if (read_nup_header(path, &record, &f, &st) != 0 || record.filesize < 0 ||
            check_cache_find(st, record.filesize, record.crc, &known))
            continue;
        UniqueFd fd(dup(fileno(f.get())));
        if (!fd.valid()) continue;
        jobs.push_back({fd.get(), record.filesize, record.crc});
        open_files.push_back(std::move(fd));
    }
    check_cache_warm(static_cast<int>(jobs.size()), precheck_one, jobs.data());
}

}  // namespace

int parse_local_nups(const char *dir) {
    return scan_local_nups(dir, nullptr);
}

int scan_local_nups(const char *dir, int *unreadable) {
    // One warning per run for a mirror holding more than the table.
    static bool warned_full = false;
    int unread = 0;
    if (unreadable) *unreadable = 0;
    loc_nups = 0;
    memset(&loc_base, 0, sizeof loc_base);
    memset(&loc_inc, 0, sizeof loc_inc);
    precheck_packages(dir);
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
        int r = prs_extract_nup_info(path, &scratch);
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
        } else if (loc_nups < kMaxNups) {
            loc_nup[loc_nups++] = scratch;
        } else {
            // The table holds kMaxNups packages; a further one is left out
            // of the tables, the count and the written index.
            if (!warned_full) print_error(kLevelWarning, TXT_TOO_MANY_PACKAGES, kMaxNups, path);
            warned_full = true;
            continue;
        }
        accepted++;
    }
    if (unreadable) *unreadable = unread;
    return accepted;
}

t_nup *find_nup_by_name(int count, t_nup *table, const char *name) {
    for (int i = 0; i < count; i++)
        if (stricmp(table[i].type, name) == 0) return &table[i];
    return nullptr;
}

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
    for (int i = 0; i < count; i++) {
        t_nup *web = find_nup_by_name(web_nups, web_nup, names[i]);
        if (!web) {
            print_error(kLevelWarning, TXT_PACKAGE_NOT_FOUND, names[i]);
            continue;
        }
        const t_nup *loc = find_nup_by_name(loc_nups, loc_nup, names[i]);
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
    int found = scan_local_nups(dir, &unreadable);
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
