#include "environment.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "package.h"
#include "platforms.h"
#include "rar/archive.h"
#include "rar/extract.h"
#include "retvals.h"
#include "run_state.h"

namespace {

// Write the current entry to destination + name. Returns a reader status.
int ExtractEntry(t_rar_arch *h, const char *destination, const char *name) {
    // Names that would leave the destination are not written; nor are names
    // too long for a path.
    char path[1024];
    if (rar_name_leaves_dest(name) || !join_path(path, sizeof path, destination, name))
        return RAR_ST_WRITE;
    // Not followed at the last component: a link planted under an entry's
    // name cannot send the bytes elsewhere.
    UniqueFd out(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return RAR_ST_WRITE;
    int status = rar_extract_current(h, out.get());
    if (out.reset() != 0 && status == RAR_ST_OK) status = RAR_ST_WRITE;
    return status;
}

// The setup program's path in work_dest (ending in a separator), made
// executable by its owner only. Returns 0, or -1 when it cannot be (then it
// is not started): its name would leave the work directory, or it is not a
// regular file there.
int PrepareSetupProgram(const char *work_dest, const char *setup, char *path, size_t size) {
    if (rar_name_leaves_dest(setup) || !join_path(path, size, work_dest, setup)) return -1;
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return fchmod(fd.get(), 0700);
}

// Run the setup program of the unpacked package: 0, 103 or 104.
int RunSetupProgram(const char *work_dest, const char *setup, const char *installdir) {
    char program[1024];
    if (PrepareSetupProgram(work_dest, setup, program, sizeof program) != 0) return kRetExecError;
    char arg[1100];
    int n = snprintf(arg, sizeof arg, " /batch_update=\"%s\"", installdir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof arg) return kRetExecError;
    int code = spawnlp(kSpawnWait, program, arg, nullptr);
    if (code == 0) return 0;
    return code < 0 ? kRetExecError : kRetSetupFailed;
}

// Make the work directory, or take an existing one if it is a real
// directory (not a link that would send the unpacked files elsewhere).
int MakeWorkDirectory(const char *work_dir) {
    if (mkdir(work_dir, 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st;
    return lstat(work_dir, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

}  // namespace

int arch2upd(int status) {
    switch (status) {
        case RAR_ST_OK:
        case RAR_ST_END:
            return 0;
        case RAR_ST_READ:
            return kRetReadError;
        case RAR_ST_WRITE:
            return kRetSaveError;
        default:
            return kRetDamaged;
    }
}

int ExtractRar(const char *archive, const char *destination) {
    UniqueFd fd(open(archive, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return kRetReadError;
    return ExtractRarAt(fd.get(), destination);
}

int ExtractRarAt(int fd, const char *destination) {
    t_rar_arch *h = nullptr;
    int status = rar_open(fd, &h);
    char name[RAR_NAME_BUF];
    if (status == RAR_ST_OK) status = rar_next_file(h, name);
    while (status == RAR_ST_OK) {
        printf("%s%s", kProgressErase, name);
        fflush(stdout);
        // Directory entries (their names end in the backslash the reader
        // appends) are passed over: no directory is made for any entry, and
        // the work directory is erased without descending into one.
        size_t len = strlen(name);
        if (len == 0 || name[len - 1] != '\\') status = ExtractEntry(h, destination, name);
        if (status == RAR_ST_OK) status = rar_next_file(h, name);
    }
    if (h) rar_close(h);
    return arch2upd(status);
}

int UpdateApp(const char *package, const char *setup_program, const char *dir, t_act_ver *act) {
    char work_dir[1024], work_dest[1024], payload[1024], inner[1024];
    if (!join_path(work_dir, sizeof work_dir, dir, "veltoupd.$$$") ||
        !join_path(work_dest, sizeof work_dest, work_dir, oddelovac) ||
        !join_path(payload, sizeof payload, work_dest, "$update$.dat") ||
        !join_path(inner, sizeof inner, work_dest, "data1.dat"))
        return kRetSaveError;
    if (MakeWorkDirectory(work_dir) != 0) return kRetSaveError;

    t_upd_info rec;
    memset(&rec, 0, sizeof rec);
    unlink(payload);  // a leftover of an interrupted run, or a planted link
    // The archive is read where it lies, at the end of the package, once its
    // CRC-32 matched; only a payload followed by further bytes is written out
    // first, so that the archive ends where the payload does.
    t_checked_payload checked;
    int r = CheckPayload(package, &rec, &checked);
    bool in_place =
        r == 0 && checked.offset + static_cast<off_t>(checked.len) == checked.st.st_size;
    if (r == 0 && !in_place) r = WriteCheckedPayload(&checked, payload);
    if (r != 0) {
        rmdir(work_dir);
        return r;
    }
    if (in_place) {
        r = lseek(checked.fd.get(), checked.offset, SEEK_SET) == checked.offset
                ? ExtractRarAt(checked.fd.get(), work_dest)
                : kRetReadError;
        // Rewritten in place meanwhile: what was unpacked is not what was checked.
        if (r == 0 && PayloadChanged(&checked)) r = kRetDamaged;
    } else {
        r = ExtractRar(payload, work_dest);
    }
    checked.fd.reset();
    if (r == 0) {
        fputs(kProgressErase, stdout);
        if (setup_program && setup_program[0]) {
            r = RunSetupProgram(work_dest, setup_program, dir);
        } else {
            r = ExtractRar(inner, dir);
            if (r == 0) fputs(kProgressErase, stdout);
        }
    }
    EraseDirectory(work_dir, 1);
    if (r == 0) act->app_build = rec.app_build;
    return r;
}
