#include "package.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "fileutil.h"
#include "helpfunc.h"
#include "nupformat.h"
#include "retvals.h"
#include "version_file.h"

namespace {

// veltoumc reads the same files by stricter rules of its own
// (veltoumc/inventory.cpp: markers in exact case, the header marker in the
// first 1024 bytes, key lines parsed one by one with the update index's
// parser). The applier keeps its looser reading (markers in any case, keys
// found anywhere in the header text), since installations take the
// packages they have always taken: tightening it would refuse packages
// that install today. Only the marker search and the payload's CRC are
// shared (common/nupformat).

// Packages are streamed through one block of this size: large reads keep the
// copy fast, and memory stays the same whatever the package size.
const size_t kBlockSize = 1u << 20;

// Read exactly len bytes at offset off; false on error or a short read.
bool ReadAt(int fd, off_t off, char *buf, size_t len) {
    if (lseek(fd, off, SEEK_SET) != off) return false;
    return read_full(fd, buf, len) == static_cast<ssize_t>(len);
}

// Where FindMarkers found the markers, and which bytes its buffer holds.
struct MarkerPos {
    off_t header;  // offset of the header marker
    off_t data;    // offset of the data marker
    off_t block;   // offset of the block left in the buffer
    size_t block_len;
};

// Find the header marker (case ignored), then from it on the data marker
// (case of its letters ignored; the control bytes compare exactly, since
// case folding leaves them alone), each lying wholly within the first limit
// bytes of fd. Candidates are the "[" bytes; the search goes on block by
// block, a candidate cut off by a block's end being read again at the start
// of the next. Returns 0, kRetReadError or kRetDamaged (a marker missing).
int FindMarkers(int fd, off_t limit, char *buf, size_t cap, MarkerPos *pos) {
    const char *marker = kNupInfoMarker;
    size_t n = kNupMarkerLen;
    bool have_header = false;
    off_t block = 0;
    while (block < limit) {
        size_t len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(cap), limit - block));
        if (!ReadAt(fd, block, buf, len)) return kRetReadError;
        size_t i = 0;
        for (;;) {
            // A candidate that runs past this block ends the search in it:
            // it is read again at the start of the next.
            size_t cut = 0;
            long at = find_nup_marker(buf + i, len - i, marker, n, n, kMarkerAnyCase, &cut);
            if (at < 0) {
                i += cut;
                break;
            }
            i += static_cast<size_t>(at);
            if (have_header) {
                pos->data = block + static_cast<off_t>(i);
                pos->block = block;
                pos->block_len = len;
                return 0;
            }
            have_header = true;
            pos->header = block + static_cast<off_t>(i);
            i += n;
            marker = kNupDataMarker;
            n = kNupDataMarkerLen;
        }
        if (block + static_cast<off_t>(len) >= limit) break;
        block += static_cast<off_t>(i);
    }
    return kRetDamaged;
}

// Stream len bytes of fd from offset off through buf (stream_payload): with
// crc set, chain their CRC-32 into *crc; with out a descriptor, write them
// to it. Returns 0, kRetReadError (also when the file ends first) or
// kRetSaveError (out was not written whole).
int StreamPayload(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc, int out) {
    size_t done = 0;
    int r = stream_payload(fd, off, len, buf, cap, crc, out, &done);
    if (r == kStreamReadFailed) return kRetReadError;
    // Without a check the reading stopped at the failed write.
    if (r == kStreamWriteFailed && !crc) return kRetSaveError;
    if (done != len) return kRetReadError;
    return r == kStreamWriteFailed ? kRetSaveError : 0;
}

// Write the verified payload to target. The payload is read a second time,
// so a package rewritten in place meanwhile counts as damaged, since what
// was written is no longer what was verified. A target that was not written
// whole is removed. Returns 0, kRetReadError, kRetDamaged or kRetSaveError.
int WritePayloadTo(int fd, const struct stat &verified, off_t off, size_t len, char *buf,
                   size_t cap, int out) {
    int r = StreamPayload(fd, off, len, buf, cap, nullptr, out);
    if (r == 0 && ChangedSince(fd, verified)) r = kRetDamaged;
    return r;
}

int WritePayload(int fd, const struct stat &verified, off_t off, size_t len, char *buf, size_t cap,
                 const char *target) {
    // Never written through a link planted under the name (102).
    UniqueFd out(open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return kRetSaveError;
    int r = WritePayloadTo(fd, verified, off, len, buf, cap, out.get());
    if (out.reset() != 0 && r == 0) r = kRetSaveError;
    if (r != 0) unlink(target);
    return r;
}

// The one-pass road is Linux's alone: an unnamed file (O_TMPFILE) named
// through /proc/self/fd. VELTO_PORTABLE builds leave it out, so that the
// two passes other systems take are the road built and tested.
#if defined(O_TMPFILE) && !defined(VELTO_PORTABLE)
#define VELTO_UNNAMED_FILES 1
#endif

// An unnamed file in target's directory (O_TMPFILE), to be given target's
// name once what was written into it is verified; -1 where the system or the
// file system has none, and the caller falls back to two passes.
int OpenUnnamedBeside(const char *target) {
#ifdef VELTO_UNNAMED_FILES
    char dir[1024];
    const char *slash = strrchr(target, '/');
    size_t n = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    if (n >= sizeof dir) return -1;
    memcpy(dir, target, n);
    dir[n] = '\0';
    return open(n ? dir : ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#else
    return -1;
#endif
}

// Give the unnamed file fd the name target, in place of whatever is there.
bool NameUnnamed(int fd, const char *target) {
#ifdef VELTO_UNNAMED_FILES
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (unlink(target) != 0 && errno != ENOENT) return false;
    return linkat(AT_FDCWD, self, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
#else
    (void)fd;
    (void)target;
    return false;
#endif
}

}  // namespace

bool ChangedSince(int fd, const struct stat &before) {
    struct stat now;
    return fstat(fd, &now) != 0 || now.st_size != before.st_size ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

const t_sig_keyring *package_keys;

int CheckPackageSignature(int fd, const char *path) {
    char sig[1024 + 8];
    // A name that does not fit names no signature file: none is found.
    if (!sig_file_name(path, sig, sizeof sig)) sig[0] = '\0';
    t_sig_verdict verdict = sig_check_fd(fd, sig, package_keys);
    if (verdict.result != kSigOk) {
        char why[kSigVerdictTextSize];
        sig_verdict_text(&verdict, why, sizeof why);
        printf(kMsgNotSigned, path, why);
    }
    return verdict.result;
}

void ParseUpdInfo(const char *text, t_upd_info *info) {
    memset(info, 0, sizeof *info);
    // Values longer than their fields are cut to them (ReadKeyWord); the
    // package is not refused.
    ReadKeyWord(text, "version", info->version, sizeof info->version);
    ReadKeyNumber(text, "app_build", &info->app_build);
    ReadKeyNumber(text, "app_min", &info->app_min);
    ReadKeyNumber(text, "app_opt", &info->app_opt);
    ReadKeyNumber(text, "build", &info->build);
    ReadKeyNumber(text, "crc", &info->crc);
    uint32_t filesize;
    if (ReadKeyNumber(text, "filesize", &filesize)) info->filesize = static_cast<int32_t>(filesize);
    ReadKeyWord(text, "language", info->language, sizeof info->language);
    ReadKeyWord(text, "platform", info->platform, sizeof info->platform);
    ReadKeyNumber(text, "req_mod", &info->req_mod);
    ReadKeyWord(text, "type", info->type, sizeof info->type);
    ReadKeyWord(text, "setup", info->setup_program, sizeof info->setup_program);
}

namespace {

// ExtractFile, and with checked given (and no target) CheckPayload.
int ReadPackage(const char *path, const char *target, t_upd_info *info,
                t_checked_payload *checked) {
    errno = 0;  // so that a 100 tells a failed call from a file that is empty
    // O_NONBLOCK: a FIFO must not hang the open; anything but a regular file
    // is refused as unreadable (100).
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return kRetReadError;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return kRetReadError;
    // The signature is checked over this descriptor, which is then read for
    // the extraction, or kept open in *checked for it: no other file can
    // take the package's place between the check and the use.
    if ((target || checked) && package_keys && CheckPackageSignature(fd.get(), path) != kSigOk)
        return kRetNotSigned;
    // The bytes the reader may look at: the whole file when extracting, the
    // first kHeaderReadLimit bytes for the header alone.
    off_t limit = st.st_size;
    bool whole = target || checked;
    if (!whole && limit > kHeaderReadLimit) limit = kHeaderReadLimit;

    // A block no larger than what may be looked at: a header-only read, as
    // for every package of a mirror scan, needs 64 KiB, not a whole block.
    size_t cap = kBlockSize;
    if (limit < static_cast<off_t>(cap)) cap = static_cast<size_t>(limit);
    HeapBuffer block(cap);
    if (!block.valid()) return kRetNoMemory;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    MarkerPos pos = {};
    int r = FindMarkers(fd.get(), limit, block.get(), cap, &pos);
    if (r != 0) return r;

    // The header text runs from its marker to the data marker's NUL. It is
    // mostly still in the block; a header longer than a block is read whole
    // into a buffer of its own.
    size_t header_len = static_cast<size_t>(pos.data - pos.header) + kNupDataMarkerLen;
    t_upd_info rec;
    if (pos.header >= pos.block) {
        ParseUpdInfo(block.get() + (pos.header - pos.block), &rec);
    } else {
        HeapBuffer header(header_len);
        if (!header.valid()) return kRetNoMemory;
        if (!ReadAt(fd.get(), pos.header, header.get(), header_len)) return kRetReadError;
        ParseUpdInfo(header.get(), &rec);
    }
    strcpymax(rec.path, path, sizeof rec.path);
    if (!whole) {
        *info = rec;
        return 0;
    }

    // A filesize that is negative or runs past the end of the file is a
    // damaged package (101); nothing beyond the file's end is read.
    off_t payload = pos.data + static_cast<off_t>(kNupDataMarkerLen);
    if (rec.filesize < 0 || rec.filesize > limit - payload) {
        *info = rec;
        return kRetDamaged;
    }
    size_t len = static_cast<size_t>(rec.filesize);
    uint32_t crc = 0;

    if (!target) {
        r = StreamPayload(fd.get(), payload, len, block.get(), cap, &crc, -1);
        if (r != 0) return r;
        *info = rec;
        if (crc != rec.crc) return kRetDamaged;
        checked->fd = std::move(fd);
        checked->offset = payload;
        checked->len = len;
        checked->st = st;
        return 0;
    }

    // One pass where the system allows: the payload is checked and written
    // into an unnamed file at once, which takes the target's name only when
    // its CRC-32 matched. The target is not touched before the check, as in
    // the two-pass form, and a damaged package leaves nothing behind.
    UniqueFd unnamed(OpenUnnamedBeside(target));
    if (unnamed.valid()) {
        r = StreamPayload(fd.get(), payload, len, block.get(), cap, &crc, unnamed.get());
        if (r != 0 && r != kRetSaveError) return r;
        *info = rec;
        if (crc != rec.crc) return kRetDamaged;
        // Rewritten in place since its signature was checked: what was read
        // may not be what was signed.
        if (package_keys && ChangedSince(fd.get(), st)) return kRetDamaged;
        if (r == kRetSaveError) {
            unlink(target);  // as a target that was not written whole
            return kRetSaveError;
        }
        if (NameUnnamed(unnamed.get(), target)) {
            if (unnamed.reset() == 0) return 0;
            unlink(target);
            return kRetSaveError;
        }
        // Could not be named (no /proc, say): write the target the long way.
        return WritePayload(fd.get(), st, payload, len, block.get(), cap, target);
    }

    r = StreamPayload(fd.get(), payload, len, block.get(), cap, &crc, -1);
    if (r != 0) return r;
    *info = rec;
    if (crc != rec.crc) return kRetDamaged;
    return WritePayload(fd.get(), st, payload, len, block.get(), cap, target);
}

}  // namespace

int ExtractFile(const char *path, const char *target, t_upd_info *info) {
    return ReadPackage(path, target, info, nullptr);
}

int CheckPayload(const char *path, t_upd_info *info, t_checked_payload *checked) {
    return ReadPackage(path, nullptr, info, checked);
}

bool PayloadChanged(const t_checked_payload *checked) {
    return ChangedSince(checked->fd.get(), checked->st);
}

int WriteCheckedPayload(const t_checked_payload *checked, const char *target) {
    size_t cap = checked->len < kBlockSize ? checked->len : kBlockSize;
    HeapBuffer block(cap > 0 ? cap : 1);
    if (!block.valid()) return kRetNoMemory;
    return WritePayload(checked->fd.get(), checked->st, checked->offset, checked->len, block.get(),
                        cap, target);
}

int WriteCheckedPayloadTo(const t_checked_payload *checked, int out) {
    size_t cap = checked->len < kBlockSize ? checked->len : kBlockSize;
    HeapBuffer block(cap > 0 ? cap : 1);
    if (!block.valid()) return kRetNoMemory;
    return WritePayloadTo(checked->fd.get(), checked->st, checked->offset, checked->len,
                          block.get(), cap, out);
}
