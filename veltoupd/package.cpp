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

#include "atomicfile.h"
#include "blockpipe.h"
#include "crc.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "nupformat.h"
#include "retvals.h"
#include "version_file.h"
#include "writeback.h"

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
// A signed package from this size on is hashed on a thread beside the reader.
const off_t kHashBesideBytes = 8 << 20;

// Read exactly len bytes at offset off; false on error or a short read.
bool ReadAt(int fd, off_t off, char *buf, size_t len) {
    if (lseek(fd, off, SEEK_SET) != off) return false;
    return read_full(fd, buf, len) == static_cast<ssize_t>(len);
}

// The signature check of one read of a package. Every byte of the file,
// from the first to the last, is fed to it once and in order as the reader
// passes it, so that what is checked is what was read: a block read again
// gives only what it holds beyond the bytes fed. Without package_keys (or
// for a header-only read) there is no stream and nothing is fed.
// The bytes go to the check through a pipe whose thread hashes them beside
// the reading, checking and writing of the payload, so that a large signed
// package installs about as fast as an unsigned one.
struct SignedRead {
    t_sig_stream *stream;
    t_block_pipe *pipe;  // to the check's thread, or null: fed in the reader
    off_t fed;           // the bytes of the file fed so far
};

// The pipe's consumer: the next bytes for the check (t_block_consumer).
void CheckBytes(void *stream, const char *buf, size_t n) {
    sig_stream_update(static_cast<t_sig_stream *>(stream), buf, n);
}

void Feed(SignedRead *s, off_t off, const char *buf, size_t len) {
    off_t end = off + static_cast<off_t>(len);
    if (!s->stream || off > s->fed || end <= s->fed) return;
    const char *from = buf + (s->fed - off);
    size_t n = static_cast<size_t>(end - s->fed);
    if (s->pipe)
        block_pipe_put(s->pipe, from, n);
    else
        sig_stream_update(s->stream, from, n);
    s->fed = end;
}

// Feed the rest of the file, from the bytes fed to its end, read through
// buf, and check the whole. Returns the verdict: kSigOk, kSigFileUnreadable
// or the reason the file is not signed with package_keys.
t_sig_verdict FinishSignedRead(SignedRead *s, int fd, char *buf, size_t cap) {
    for (;;) {
        ssize_t n = pread_full(fd, buf, cap, s->fed);
        if (n < 0) {
            if (s->pipe) block_pipe_finish(s->pipe);
            return sig_verdict_of(kSigFileUnreadable, package_keys);
        }
        if (n == 0) break;
        Feed(s, s->fed, buf, static_cast<size_t>(n));
    }
    if (s->pipe) block_pipe_finish(s->pipe);
    return sig_stream_finish(s->stream, package_keys);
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
int FindMarkers(int fd, off_t limit, char *buf, size_t cap, SignedRead *signed_read,
                MarkerPos *pos) {
    const char *marker = kNupInfoMarker;
    size_t n = kNupMarkerLen;
    bool have_header = false;
    off_t block = 0;
    while (block < limit) {
        size_t len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(cap), limit - block));
        if (!ReadAt(fd, block, buf, len)) return kRetReadError;
        Feed(signed_read, block, buf, len);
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

// Who else sees the blocks of a pass: the signature check, and the
// writeback of the file the payload goes to, which holds the package's
// bytes from out_start on.
struct PassWatch {
    SignedRead *sig;         // may be null
    t_writeback *writeback;  // may be null
    off_t out_start;
};

void SeeBlock(void *context, off_t off, const char *buf, size_t n) {
    PassWatch *w = static_cast<PassWatch *>(context);
    if (w->sig) Feed(w->sig, off, buf, n);
    // The blocks before this one are written by now.
    if (w->writeback) writeback_wrote(w->writeback, off - w->out_start);
}

// Stream len bytes of fd from offset off through buf (stream_payload): with
// crc set, chain their CRC-32 into *crc; with out a descriptor, write them
// to it; with watch (may be null), show them to its signature check and its
// writeback. Returns 0, kRetReadError (also when the file ends first) or
// kRetSaveError (out was not written whole).
int StreamPayload(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc, int out,
                  PassWatch *watch = nullptr) {
    size_t done = 0;
    t_block_watch seen = {SeeBlock, watch};
    int r =
        stream_payload_watched(fd, off, len, buf, cap, crc, out, watch ? &seen : nullptr, &done);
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
    t_writeback writeback(out);
    PassWatch watch = {nullptr, &writeback, off};
    int r = StreamPayload(fd, off, len, buf, cap, nullptr, out, &watch);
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
    return open(n ? dir : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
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

// One read of a package: the file as it was opened, the block buffer it is
// streamed through, and the signature check fed on the way (with
// package_keys, for a read of the whole file).
struct PackageRead {
    UniqueFd fd;
    struct stat st = {};
    char *buf = nullptr;
    size_t cap = 0;
    off_t block = 0;  // where the bytes buf holds begin in the file
    size_t block_len = 0;
    t_sig_stream stream;
    t_block_pipe pipe;                       // to the thread that hashes for the check
    SignedRead sig = {nullptr, nullptr, 0};  // its stream and pipe are the ones above, or none
    bool checked = false;                    // the check has been made; why holds its verdict
    t_sig_verdict why = {};                  // why the package does not count as signed
};

// The signature check's result once every byte has been fed: kSigOk
// without package_keys.
int SignatureVerdict(PackageRead *p) {
    if (!p->sig.stream) return kSigOk;
    if (!p->checked) p->why = FinishSignedRead(&p->sig, p->fd.get(), p->buf, p->cap);
    p->checked = true;
    return p->why.result;
}

// Refuse the package with r, or with 112 when it is not signed with
// package_keys either: a package without a valid signature is refused as
// such whatever else is wrong with it. A file that cannot be read stays 100.
int Refuse(PackageRead *p, int r) {
    if (r == kRetReadError || SignatureVerdict(p) == kSigOk) return r;
    return kRetNotSigned;
}

// How many of the payload's len bytes from offset payload on the block in
// p->buf still holds: its beginning, or all of a small payload, which need
// not be read again.
size_t HeldPayload(const PackageRead *p, off_t payload, size_t len) {
    off_t end = p->block + static_cast<off_t>(p->block_len);
    if (payload < p->block || payload >= end) return 0;
    size_t held = static_cast<size_t>(end - payload);
    return held < len ? held : len;
}

// One pass over the payload into out: its CRC-32 and the package's
// signature checked on the way, so that what out holds is what was checked.
// Returns 0 or 102 (out not written whole) with *info = rec, 101 (CRC-32,
// *info filled too), 100 or 112.
int PassInto(PackageRead *p, const t_upd_info &rec, off_t payload, size_t len, int out,
             t_upd_info *info) {
    uint32_t crc = 0;
    int r = 0;
    size_t held = HeldPayload(p, payload, len);
    if (held > 0) {
        const char *from = p->buf + (payload - p->block);
        crc = c_crc32(from, static_cast<uint32_t>(held), crc);
        if (out >= 0 && write_all(out, from, held) != 0) r = kRetSaveError;
    }
    // The disk writes the payload while the rest is read and checked, not
    // all of it when the work file is made durable.
    t_writeback writeback(out);
    PassWatch watch = {p->sig.stream ? &p->sig : nullptr, out >= 0 ? &writeback : nullptr, payload};
    int rest = StreamPayload(p->fd.get(), payload + static_cast<off_t>(held), len - held, p->buf,
                             p->cap, &crc, r == 0 ? out : -1, &watch);
    writeback_end(&writeback);
    if (rest == kRetReadError) return rest;
    if (r == 0) r = rest;
    if (SignatureVerdict(p) != kSigOk) return kRetNotSigned;
    *info = rec;
    if (crc != rec.crc) return kRetDamaged;
    return r;
}

// Give the checked payload in the unnamed file the name target. Where it
// cannot be named (no /proc, say), target is written from it: a read of
// our own file, which nobody else can change. Returns 0 or 102 (target
// removed).
int NameChecked(UniqueFd *unnamed, size_t len, char *buf, size_t cap, const char *target) {
    if (NameUnnamed(unnamed->get(), target)) {
        if (unnamed->reset() == 0) return 0;
        unlink(target);
        return kRetSaveError;
    }
    struct stat st;
    if (fstat(unnamed->get(), &st) != 0) return kRetSaveError;
    return WritePayload(unnamed->get(), st, 0, len, buf, cap, target);
}

// Write the payload to target, in one pass where a file can be written
// unseen and named target only once it is checked: an unnamed file, or,
// for a signed package on a system without them, a private file beside
// target renamed over it. Otherwise in two passes: checked, then read again
// into target, counted damaged when the package changed meanwhile. Returns
// 0, 100, 101, 102 (target removed) or 112.
int ExtractTo(PackageRead *p, const t_upd_info &rec, off_t payload, size_t len, const char *target,
              t_upd_info *info) {
    UniqueFd unnamed(OpenUnnamedBeside(target));
    if (unnamed.valid()) {
        int r = PassInto(p, rec, payload, len, unnamed.get(), info);
        if (r == kRetSaveError) unlink(target);  // as a target not written whole
        return r != 0 ? r : NameChecked(&unnamed, len, p->buf, p->cap, target);
    }
    if (p->sig.stream) {
        new_file_sweep(target);  // what a killed run left of such a file
        t_new_file copy;         // removed unless put in place
        if (new_file_begin(&copy, target) != 0) return kRetSaveError;
        int r = PassInto(p, rec, payload, len, copy.fd.get(), info);
        if (r == 0 && new_file_finish(&copy, 0644, false) != kNewFileOk) r = kRetSaveError;
        if (r == kRetSaveError) unlink(target);
        return r;
    }
    int r = PassInto(p, rec, payload, len, -1, info);
    if (r != 0) return r;
    return WritePayload(p->fd.get(), p->st, payload, len, p->buf, p->cap, target);
}

// CheckPayload's pass: the payload's CRC-32 and the signature checked, the
// package kept open in *checked. Returns 0, 100, 101 or 112.
int CheckOnly(PackageRead *p, const t_upd_info &rec, off_t payload, size_t len, t_upd_info *info,
              t_checked_payload *checked) {
    int r = PassInto(p, rec, payload, len, -1, info);
    if (r != 0) return r;
    checked->fd = std::move(p->fd);
    checked->offset = payload;
    checked->len = len;
    checked->st = p->st;
    return 0;
}

// Open the package at path into *p: a regular file that is not empty.
// Returns 0 or 100.
int OpenPackage(const char *path, PackageRead *p) {
    errno = 0;  // so that a 100 tells a failed call from a file that is empty
    // O_NONBLOCK: a FIFO must not hang the open; anything but a regular file
    // is refused as unreadable (100).
    p->fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!p->fd.valid()) return kRetReadError;
    if (fstat(p->fd.get(), &p->st) != 0 || !S_ISREG(p->st.st_mode) || p->st.st_size <= 0)
        return kRetReadError;
    return 0;
}

// Parse the header the markers at pos enclose into *rec: mostly still in
// the block; a header longer than a block is read whole into a buffer of
// its own. Returns 0, 100 or 111.
int ReadHeader(PackageRead *p, const MarkerPos &pos, const char *path, t_upd_info *rec) {
    size_t header_len = static_cast<size_t>(pos.data - pos.header) + kNupDataMarkerLen;
    if (pos.header >= pos.block) {
        ParseUpdInfo(p->buf + (pos.header - pos.block), rec);
    } else {
        HeapBuffer header(header_len);
        if (!header.valid()) return kRetNoMemory;
        if (!ReadAt(p->fd.get(), pos.header, header.get(), header_len)) return kRetReadError;
        ParseUpdInfo(header.get(), rec);
    }
    strcpymax(rec->path, path, sizeof rec->path);
    return 0;
}

// ExtractFile, and with checked given (and no target) CheckPayload, read
// through *p (why the package is not signed is left in p->why).
int ReadPackage(const char *path, const char *target, t_upd_info *info, t_checked_payload *checked,
                PackageRead *p) {
    int r = OpenPackage(path, p);
    if (r != 0) return r;
    bool whole = target || checked;
    // With package_keys the signature is checked over this descriptor, fed
    // with the very bytes the extraction reads: no other file can take the
    // package's place, and nothing is written that was not checked.
    if (whole && package_keys) {
        char sig[1024 + 8];
        int loaded = sig_file_name(path, sig, sizeof sig) ? sig_stream_begin(&p->stream, sig)
                                                          : kSigNoSignature;
        if (loaded != kSigOk) {
            p->why = sig_verdict_of(loaded, package_keys);
            return kRetNotSigned;
        }
        p->sig.stream = &p->stream;
        // A thread of its own pays only for a large package.
        if (p->st.st_size >= kHashBesideBytes && block_pipe_start(&p->pipe, CheckBytes, &p->stream))
            p->sig.pipe = &p->pipe;
    }
    // The bytes the reader may look at: the whole file when extracting, the
    // first kHeaderReadLimit bytes for the header alone.
    off_t limit = p->st.st_size;
    if (!whole && limit > kHeaderReadLimit) limit = kHeaderReadLimit;

    // A block no larger than what may be looked at: a header-only read, as
    // for every package of a mirror scan, needs 64 KiB, not a whole block.
    p->cap = kBlockSize;
    if (limit < static_cast<off_t>(p->cap)) p->cap = static_cast<size_t>(limit);
    HeapBuffer block(p->cap);
    if (!block.valid()) return kRetNoMemory;
    p->buf = block.get();
    posix_fadvise(p->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    MarkerPos pos = {};
    r = FindMarkers(p->fd.get(), limit, p->buf, p->cap, &p->sig, &pos);
    p->block = pos.block;
    p->block_len = pos.block_len;
    t_upd_info rec;
    if (r == 0) r = ReadHeader(p, pos, path, &rec);
    if (r != 0) return Refuse(p, r);
    if (!whole) {
        *info = rec;
        return 0;
    }

    // A filesize that is negative or runs past the end of the file is a
    // damaged package (101); nothing beyond the file's end is read.
    off_t payload = pos.data + static_cast<off_t>(kNupDataMarkerLen);
    if (rec.filesize < 0 || rec.filesize > limit - payload) {
        r = Refuse(p, kRetDamaged);
        if (r == kRetDamaged) *info = rec;
        return r;
    }
    size_t len = static_cast<size_t>(rec.filesize);
    return target ? ExtractTo(p, rec, payload, len, target, info)
                  : CheckOnly(p, rec, payload, len, info, checked);
}

// ReadPackage with *why (may be null) given why a 112 was given.
int ReadWithReason(const char *path, const char *target, t_upd_info *info,
                   t_checked_payload *checked, t_sig_verdict *why) {
    PackageRead p;
    int r = ReadPackage(path, target, info, checked, &p);
    if (why && r == kRetNotSigned) *why = p.why;
    return r;
}

}  // namespace

int ExtractFile(const char *path, const char *target, t_upd_info *info) {
    return ReadWithReason(path, target, info, nullptr, nullptr);
}

int ExtractPackage(const char *path, const char *target, t_upd_info *info, t_sig_verdict *why) {
    return ReadWithReason(path, target, info, nullptr, why);
}

int CheckPayload(const char *path, t_upd_info *info, t_checked_payload *checked,
                 t_sig_verdict *why) {
    return ReadWithReason(path, nullptr, info, checked, why);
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
