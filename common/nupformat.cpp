#include "nupformat.h"

#include <errno.h>
#include <string.h>

#include "crc.h"
#include "fileutil.h"
#include "helpfunc.h"

long find_nup_marker(const char *buf, size_t len, const char *marker, size_t marker_len,
                     size_t room, int compare, size_t *cut) {
    size_t i = 0;
    while (i < len) {
        const void *p = memchr(buf + i, '[', len - i);
        if (!p) break;
        i = static_cast<size_t>(static_cast<const char *>(p) - buf);
        if (len - i < room) {
            if (cut) *cut = i;
            return -1;
        }
        int diff = compare == kMarkerAnyCase ? memicmp(buf + i, marker, static_cast<int>(marker_len))
                                             : memcmp(buf + i, marker, marker_len);
        if (diff == 0) return static_cast<long>(i);
        i++;
    }
    if (cut) *cut = len;
    return -1;
}

int stream_payload(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc, int out,
                   size_t *done) {
    return stream_payload_watched(fd, off, len, buf, cap, crc, out, nullptr, done);
}

int stream_payload_watched(int fd, off_t off, size_t len, char *buf, size_t cap, uint32_t *crc,
                           int out, const t_block_watch *watch, size_t *done) {
    *done = 0;
    int write_errno = 0;
    while (*done < len) {
        size_t want = len - *done < cap ? len - *done : cap;
        ssize_t got = pread_full(fd, buf, want, off + static_cast<off_t>(*done));
        if (got < 0) return kStreamReadFailed;
        if (got == 0) break;
        size_t n = static_cast<size_t>(got);
        if (watch) watch->see(watch->context, off + static_cast<off_t>(*done), buf, n);
        *done += n;
        if (crc) *crc = c_crc32(buf, static_cast<uint32_t>(n), *crc);
        if (out >= 0 && write_errno == 0 && write_all(out, buf, n) != 0) {
            write_errno = errno ? errno : EIO;
            if (!crc) break;  // nothing else needs the rest
        }
    }
    if (write_errno == 0) return kStreamOk;
    errno = write_errno;
    return kStreamWriteFailed;
}
