// RAR reader, library side: compressed and encrypted entries are decoded by
// the unRAR library. Its shared library only offers the whole-archive
// interface, so it opens the archive itself, walks its own headers in step
// with ours and tests each entry; the unpacked bytes come back through its
// data callback into rar_deliver, where our own checks see them. Header
// walk, names, checks and statuses stay ours.
//
// The library needs a path: /proc/self/fd/N when that names our very file
// and the archive begins at its start (a fresh open, so our offset is not
// disturbed), else a private copy of the archive in the temporary directory,
// unlinked as soon as the library has it open. Only Linux has the first;
// VELTO_PORTABLE builds leave it out, so that the private copy other systems
// use is the road built and tested.
#include "rar/unrar_library.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unrar_dll.h"

#include "fileutil.h"
#include "rar/handle.h"

int proc_copy_archive = 0;

struct t_rar_lib {
    HANDLE arc;
    long passed;  // file headers the library has gone past
};

namespace {

int CALLBACK lib_callback(UINT msg, LPARAM user, LPARAM p1, LPARAM p2) {
    t_rar_arch *h = (t_rar_arch *)user;
    switch (msg) {
        case UCM_PROCESSDATA: {
            uint32_t len = (uint32_t)p2;
            uint32_t room = h->hd.unp_size - h->delivered;
            // Never more than the header's unpacked size; the surplus makes
            // the length check fail.
            if (len > room) {
                rar_deliver(h, (const unsigned char *)p1, room);
                h->delivered += len - room;
                return -1;
            }
            rar_deliver(h, (const unsigned char *)p1, len);
            return h->status == RAR_ST_OK ? 1 : -1;
        }
        case UCM_NEEDPASSWORD:
            rar_callbacks.arch_get_password((char *)p1, (size_t)p2);
            return 1;
        case UCM_NEEDPASSWORDW:
            // Left empty: the library then asks again through the narrow form.
            if (p2 > 0) ((wchar_t *)p1)[0] = 0;
            return 1;
        case UCM_CHANGEVOLUME:
        case UCM_CHANGEVOLUMEW:
            rar_callbacks.archive_open_volume(h->volume + 1);
            if (h->status == RAR_ST_OK) h->status = RAR_ST_VOLUME;
            return -1;
        default:
            return -1;
    }
}

// Copy the archive behind fd, from its start at base to the end of the
// file, into a new private file. Returns 0 with the name in tmp, or -1.
int copy_archive(int fd, off_t base, char *tmp, size_t tmp_size) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int n = snprintf(tmp, tmp_size, "%s/veltoupd-rar.XXXXXX", dir);
    if (n < 0 || (size_t)n >= tmp_size) return -1;
    UniqueFd out(mkstemp(tmp));
    if (!out.valid()) return -1;
    static unsigned char buf[65536];
    off_t at = base;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && write_all(out.get(), buf, (size_t)r) != 0)) {
            unlink(tmp);
            return -1;
        }
        if (r == 0) break;
        at += r;
    }
    if (out.reset() != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

// Status for a library result that ends an extraction.
int lib_status(int r) {
    switch (r) {
        case ERAR_EOPEN:
        case ERAR_EREAD:
            return RAR_ST_READ;
        case ERAR_NO_MEMORY:
            return RAR_ST_MEMORY;
        default:
            return RAR_ST_CHECK;
    }
}

// Put in path a name under which the library opens fd's very file afresh;
// false where the system offers none.
bool name_own_file(int fd, char *path, size_t size) {
#ifdef VELTO_PORTABLE
    (void)fd;
    (void)path;
    (void)size;
    return false;
#else
    snprintf(path, size, "/proc/self/fd/%d", fd);
    return same_file(fd, path);
#endif
}

int lib_open(t_rar_arch *h) {
    char path[1024];
    char tmp[1024] = "";
    // /proc names the whole file: an archive inside a larger one is copied.
    if (proc_copy_archive || h->base != 0 || !name_own_file(h->fd, path, sizeof path)) {
        if (copy_archive(h->fd, h->base, tmp, sizeof tmp) != 0) return RAR_ST_READ;
        snprintf(path, sizeof path, "%s", tmp);
    }
    RAROpenArchiveDataEx d;
    memset(&d, 0, sizeof d);
    d.ArcName = path;
    d.OpenMode = RAR_OM_EXTRACT;
    d.Callback = lib_callback;
    d.UserData = (LPARAM)h;
    HANDLE arc = RAROpenArchiveEx(&d);
    if (tmp[0]) unlink(tmp);
    if (!arc) return d.OpenResult == ERAR_NO_MEMORY ? RAR_ST_MEMORY : RAR_ST_CORRUPT;
    if (d.OpenResult != ERAR_SUCCESS) {
        RARCloseArchive(arc);
        return RAR_ST_CORRUPT;
    }
    h->lib = (t_rar_lib *)rar_callbacks.arch_alloc(sizeof(t_rar_lib));
    if (!h->lib) {
        RARCloseArchive(arc);
        return RAR_ST_MEMORY;
    }
    h->lib->arc = arc;
    h->lib->passed = 0;
    return RAR_ST_OK;
}

// Bring the library to the current entry's header. Its view must agree with
// ours on the sizes and the checksum, or it is not the same entry.
int lib_seek_entry(t_rar_arch *h, RARHeaderDataEx *hd) {
    t_rar_lib *lib = h->lib;
    if (lib->passed > h->entry_no) return RAR_ST_CORRUPT;
    while (lib->passed < h->entry_no) {
        if (RARReadHeaderEx(lib->arc, hd) != ERAR_SUCCESS) return RAR_ST_CORRUPT;
        lib->passed++;
        if (RARProcessFile(lib->arc, RAR_SKIP, NULL, NULL) != ERAR_SUCCESS) return RAR_ST_CORRUPT;
    }
    if (RARReadHeaderEx(lib->arc, hd) != ERAR_SUCCESS) return RAR_ST_CORRUPT;
    lib->passed++;
    if (hd->PackSize != h->hd.pack_size || hd->PackSizeHigh != 0 || hd->UnpSize != h->hd.unp_size ||
        hd->UnpSizeHigh != 0 || hd->FileCRC != h->hd.file_crc)
        return RAR_ST_CORRUPT;
    return RAR_ST_OK;
}

}  // namespace

int proc_unpack(t_rar_arch *h) {
    if (!h->lib) {
        int st = lib_open(h);
        if (st != RAR_ST_OK) return st;
    }
    // Its header buffer is large (some 16 KiB); one is enough.
    static RARHeaderDataEx hd;
    memset(&hd, 0, sizeof hd);
    int st = lib_seek_entry(h, &hd);
    if (st != RAR_ST_OK) {
        proc_release(h);
        return st;
    }
    int r = RARProcessFile(h->lib->arc, RAR_TEST, NULL, NULL);
    if (r != ERAR_SUCCESS) {
        // After a failure the library's position is unknown: start afresh
        // next time.
        proc_release(h);
        if (h->status == RAR_ST_OK) h->status = lib_status(r);
    }
    return h->status;
}

void proc_release(t_rar_arch *h) {
    if (!h->lib) return;
    RARCloseArchive(h->lib->arc);
    rar_callbacks.arch_free(h->lib);
    h->lib = NULL;
}
