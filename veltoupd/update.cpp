#include "update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "numparse.h"
#include "platforms.h"
#include "retvals.h"
#include "standins.h"
#include "veltoupd.h"

namespace {

const char kVersionFile[] = "velto.ver";

const char kVersionTemplate[] =
    "#Tento subor je potrebny pre spravnu funkciu automatickej aktualzacie VELTO\r\n"
    "#Nemente udaje obsiahnute v tomto subore\r\n"
    "[info]\r\n"
    "language=%s\r\n"
    "platform=%s\r\n"
    "version=%s\r\n"
    "build=%d\r\n"
    "mod_build=%d\r\n"
    "app_build=%d\r\n";

// The text right after "key=" at key's first occurrence, or null.
const char *ValueAfterKey(const char *text, const char *key) {
    const char *at = strstr(text, key);
    if (!at) return nullptr;
    at += strlen(key);
    if (*at != '=') return nullptr;
    at++;
    while (*at == ' ' || *at == '\t')
        at++;
    return at;
}

bool EndsWord(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// dir + name into path; 0 when it does not fit.
bool JoinPath(char *path, size_t size, const char *dir, const char *name) {
    int n = snprintf(path, size, "%s%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int ReadKeyNumber(const char *text, const char *key, uint32_t *out) {
    const char *v = ValueAfterKey(text, key);
    return v ? parse_number32(v, out, nullptr) : 0;
}

int ReadKeyWord(const char *text, const char *key, char *out, int size) {
    const char *v = ValueAfterKey(text, key);
    if (!v || EndsWord(*v) || size <= 0) return 0;
    int n = 0;
    while (!EndsWord(v[n]))
        n++;
    if (n > size - 1) n = size - 1;  // cut to the field
    memcpy(out, v, static_cast<size_t>(n));
    out[n] = '\0';
    return 1;
}

int LoadActVersionInfo(const char *dir, t_act_ver *rec) {
    memset(rec, 0, sizeof *rec);
    strcpy(rec->version, "?");

    char path[2048];
    if (!JoinPath(path, sizeof path, dir, kVersionFile)) return kRetNotInstalled;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return kRetNotInstalled;

    // Only the first 65535 bytes are searched; the file is a few lines.
    static char text[65536];
    ssize_t got = read_full(fd.get(), text, sizeof text - 1);
    if (got > 0) {
        text[got] = '\0';
        ReadKeyNumber(text, "build", &rec->build);
        ReadKeyNumber(text, "mod_build", &rec->mod_build);
        ReadKeyNumber(text, "app_build", &rec->app_build);
        ReadKeyWord(text, "language", rec->language, sizeof rec->language);
        ReadKeyWord(text, "platform", rec->platform, sizeof rec->platform);
        ReadKeyWord(text, "version", rec->version, sizeof rec->version);
    }
    fd.reset();

    if (rec->platform[0] != '\0' &&
        (stricmp(rec->platform, "win98") == 0 || stricmp(rec->platform, "winnt") == 0))
        return kRetRefused;
    return 0;
}

int SaveActVersionInfo(const char *dir, const t_act_ver *rec) {
    char path[2048];
    if (!JoinPath(path, sizeof path, dir, kVersionFile)) return kRetVersionSaveError;
    char text[1024];
    int n = snprintf(text, sizeof text, kVersionTemplate, rec->language, rec->platform,
                     rec->version, static_cast<int>(rec->build), static_cast<int>(rec->mod_build),
                     static_cast<int>(rec->app_build));
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return kRetVersionSaveError;
    // Written beside the old file and renamed over it: a reader never sees a
    // half-written velto.ver, and a failed write leaves the old one intact.
    if (replace_file_atomic(path, text, static_cast<size_t>(n), 0644) != 0)
        return kRetVersionSaveError;
    return 0;
}

// ---- Installation steps: database files and the environment ----

namespace {

// RAR reader statuses that this part tells apart.
enum {
    kRarOk = 0,
    kRarEnd = 1,
    kRarWriteFailed = 4,
    kRarReadFailed = 21,
};

// Room for a 1024-character entry name, the backslash of a directory entry
// and the NUL.
const int kRarNameSize = 1026;

const char kEraseProgress[] = "\r                       \r";

// Force the work file's bytes to disk and rename it over the live file, then
// make the rename itself durable. A crash or kill at any moment leaves the
// live name holding either the old file or the complete new one. Returns 0,
// or -1 (the work file is still there).
int ReplaceLiveFile(const char *work, const char *live, const char *dir) {
    UniqueFd fd(open(work, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0) return -1;
    fd.reset();
    if (rename(work, live) != 0) return -1;
    UniqueFd d(open(dir[0] ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid()) fsync(d.get());
    return 0;
}

// Extract package into dir + work_name and check its type. Returns 0 or 106
// with rec filled and the work file written, or the reader's value with no
// work file left.
int ExtractDatabase(const char *package, const char *dir, const char *work_name, const char *type,
                    char *work, size_t work_size, t_upd_info *rec) {
    if (!JoinPath(work, work_size, dir, work_name)) return kRetSaveError;
    // A stale work file of an interrupted run, or anything planted under its
    // name, goes first: the payload is then written to a new file.
    unlink(work);
    int r = ExtractFile(package, work, rec);
    if (r != 0) {
        unlink(work);
        return r;
    }
    return strcmp(rec->type, type) == 0 ? 0 : kRetIncorrectUpdate;
}

// Put the checked work file live as dir + live_name; 107 when it fails.
int InstallDatabase(const char *work, const char *dir, const char *live_name) {
    char live[2048];
    if (!JoinPath(live, sizeof live, dir, live_name) || ReplaceLiveFile(work, live, dir) != 0) {
        unlink(work);
        return kRetReplaceFailed;
    }
    return 0;
}

// A name that begins with a slash or has a ".." component would leave the
// directory it is joined to.
bool LeavesDirectory(const char *name) {
    if (name[0] == '/') return true;
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Write the current entry to destination + name. Returns a reader status.
int ExtractEntry(rar_handle *h, const char *destination, const char *name) {
    // Names that would leave the destination are not written; nor are names
    // too long for a path.
    char path[1024];
    if (LeavesDirectory(name) || !JoinPath(path, sizeof path, destination, name))
        return kRarWriteFailed;
    // Not followed at the last component: a link planted under an entry's
    // name cannot send the bytes elsewhere.
    UniqueFd out(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return kRarWriteFailed;
    int status = rar_extract_current(h, out.get());
    if (out.reset() != 0 && status == kRarOk) status = kRarWriteFailed;
    return status;
}

// The setup program's path in work_dir, made executable by its owner only.
// Returns 0, or -1 when it cannot be (then it is not started).
int PrepareSetupProgram(const char *work_dir, const char *setup, char *path, size_t size) {
    int n = snprintf(path, size, "%s%s%s", work_dir, oddelovac, setup);
    if (n < 0 || static_cast<size_t>(n) >= size || LeavesDirectory(setup)) return -1;
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return fchmod(fd.get(), 0700);
}

// Run the setup program of the unpacked package: 0, 103 or 104.
int RunSetupProgram(const char *work_dir, const char *setup, const char *installdir) {
    char program[1024];
    if (PrepareSetupProgram(work_dir, setup, program, sizeof program) != 0) return kRetExecError;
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

int UpdateBase(const char *package, const char *dir, t_act_ver *act) {
    char work[2048];
    t_upd_info rec;
    memset(&rec, 0, sizeof rec);
    int r = ExtractDatabase(package, dir, "velto._00", "base_module", work, sizeof work, &rec);
    if (r != 0 && r != kRetIncorrectUpdate) return r;
    // Refused only when the installed environment is both below app_min and
    // above app_opt, so a base module with app_min <= app_opt always fits.
    // The run upgrades an environment outside that range before this step,
    // and refusing every build outside it would refuse base modules that
    // give no app_opt and any base module on a newer environment.
    if (act->app_build < rec.app_min && act->app_build > rec.app_opt) r = kRetIncompatible;
    if (r != 0) {
        unlink(work);
        return r;
    }
    r = InstallDatabase(work, dir, "velto.000");
    if (r != 0) return r;
    act->mod_build = rec.build;
    act->build = rec.build;
    strcpymax(act->version, rec.version, sizeof act->version);
    return 0;
}

int UpdateInc(const char *package, const char *dir, t_act_ver *act) {
    char work[2048];
    t_upd_info rec;
    memset(&rec, 0, sizeof rec);
    int r = ExtractDatabase(package, dir, "veltoupd._00", "incremental_update", work, sizeof work,
                            &rec);
    if (r != 0 && r != kRetIncorrectUpdate) return r;
    if (act->mod_build != rec.req_mod) r = kRetIncompatible;
    if (r != 0) {
        unlink(work);
        return r;
    }
    r = InstallDatabase(work, dir, "veltoupd.000");
    if (r != 0) return r;
    act->build = rec.build;
    strcpymax(act->version, rec.version, sizeof act->version);
    return 0;
}

int arch2upd(int status) {
    switch (status) {
        case kRarOk:
        case kRarEnd:
            return 0;
        case kRarReadFailed:
            return kRetReadError;
        case kRarWriteFailed:
            return kRetSaveError;
        default:
            return kRetDamaged;
    }
}

int ExtractRar(const char *archive, const char *destination) {
    UniqueFd fd(open(archive, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return kRetReadError;
    rar_handle *h = nullptr;
    int status = rar_open(fd.get(), &h);
    char name[kRarNameSize];
    if (status == kRarOk) status = rar_next_file(h, name);
    while (status == kRarOk) {
        printf("%s%s", kEraseProgress, name);
        fflush(stdout);
        // Directory entries (their names end in the backslash the reader
        // appends) are passed over: no directory is made for any entry, and
        // the work directory is erased without descending into one.
        size_t len = strlen(name);
        if (len == 0 || name[len - 1] != '\\') status = ExtractEntry(h, destination, name);
        if (status == kRarOk) status = rar_next_file(h, name);
    }
    if (h) rar_close(h);
    return arch2upd(status);
}

int UpdateApp(const char *package, const char *setup_program, const char *dir, t_act_ver *act) {
    char work_dir[1024], payload[1024], inner[1024], work_dest[1024];
    if (!JoinPath(work_dir, sizeof work_dir, dir, "veltoupd.$$$") ||
        snprintf(payload, sizeof payload, "%s%s$update$.dat", work_dir, oddelovac) >=
            static_cast<int>(sizeof payload) ||
        snprintf(inner, sizeof inner, "%s%sdata1.dat", work_dir, oddelovac) >=
            static_cast<int>(sizeof inner) ||
        snprintf(work_dest, sizeof work_dest, "%s%s", work_dir, oddelovac) >=
            static_cast<int>(sizeof work_dest))
        return kRetSaveError;
    if (MakeWorkDirectory(work_dir) != 0) return kRetSaveError;

    t_upd_info rec;
    memset(&rec, 0, sizeof rec);
    unlink(payload);  // a leftover of an interrupted run, or a planted link
    int r = ExtractFile(package, payload, &rec);
    if (r != 0) {
        rmdir(work_dir);
        return r;
    }
    r = ExtractRar(payload, work_dest);
    if (r == 0) {
        fputs(kEraseProgress, stdout);
        if (setup_program && setup_program[0]) {
            r = RunSetupProgram(work_dir, setup_program, dir);
        } else {
            r = ExtractRar(inner, dir);
            if (r == 0) fputs(kEraseProgress, stdout);
        }
    }
    EraseDirectory(work_dir, 1);
    if (r == 0) act->app_build = rec.app_build;
    return r;
}
