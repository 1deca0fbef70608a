#include "environment.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirwalk.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "package.h"
#include "platforms.h"
#include "rar/archive.h"
#include "rar/extract.h"
#include "retvals.h"
#include "run_state.h"
#include "staged.h"

namespace {

const char kWorkName[] = "veltoupd.$$$";
const char kPayloadName[] = "$update$.dat";
const char kInnerName[] = "data1.dat";

// Where the entries of an archive go: below the directory open on dest_fd,
// each under its stored name, or, with staged set, into the staged upgrade.
struct t_entry_sink {
    int dest_fd;
    t_staged *staged;
};

// Write the current entry, name, to the sink. Returns a reader status.
int ExtractEntry(t_rar_arch *h, const t_entry_sink &sink, const char *name) {
    // Names that would leave the destination are not written.
    if (rar_name_leaves_dest(name)) return RAR_ST_WRITE;
    // Every directory on the way is opened without following a link, and
    // the file is made new: nothing planted can send the bytes elsewhere.
    UniqueFd out(sink.staged ? StageFile(sink.staged, name)
                             : create_file_at(sink.dest_fd, name, 0644));
    if (!out.valid()) return RAR_ST_WRITE;
    int status = rar_extract_current(h, out.get());
    int closed = sink.staged ? FinishStagedFile(sink.staged, out.release()) : out.reset();
    if (closed != 0 && status == RAR_ST_OK) status = RAR_ST_WRITE;
    return status;
}

// Extract every file entry of the archive open on fd (at its start) to the
// sink. An archive that yields no file at all is damaged: a package that
// installs nothing is no upgrade. Returns a return value.
int ExtractInto(int fd, const t_entry_sink &sink) {
    t_rar_arch *h = nullptr;
    int status = rar_open(fd, &h);
    char name[RAR_NAME_BUF];
    if (status == RAR_ST_OK) status = rar_next_file(h, name);
    long files = 0;
    while (status == RAR_ST_OK) {
        printf("%s%s", kProgressErase, name);
        fflush(stdout);
        // Directory entries (their names end in the backslash the reader
        // appends) are passed over: no directory is made for any entry.
        size_t len = strlen(name);
        if (len == 0 || name[len - 1] != '\\') {
            status = ExtractEntry(h, sink, name);
            files++;
        }
        if (status == RAR_ST_OK) status = rar_next_file(h, name);
    }
    if (h) rar_close(h);
    int r = arch2upd(status);
    return r == 0 && files == 0 ? kRetDamaged : r;
}

// The setup program below the work directory, made executable by its owner
// only; *st receives what it is. Returns 0, or -1 when it cannot be (then
// it is not started): its name would leave the work directory, or it is
// not a regular file there.
int PrepareSetupProgram(int work_fd, const char *setup, struct stat *st) {
    const char *base = nullptr;
    if (rar_name_leaves_dest(setup)) return -1;
    UniqueFd parent(open_parent_at(work_fd, setup, &base));
    if (!parent.valid()) return -1;
    UniqueFd fd(openat(parent.get(), base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return -1;
    return fchmod(fd.get(), 0700);
}

// Run the setup program of the unpacked package: 0, 103 or 104. It is
// started by its path in the work directory (work_dest ends in a
// separator), and only when that path still names the file prepared.
int RunSetupProgram(int work_fd, const char *work_dest, const char *setup, const char *installdir) {
    struct stat st;
    char program[1024];
    if (PrepareSetupProgram(work_fd, setup, &st) != 0 ||
        !join_path(program, sizeof program, work_dest, setup))
        return kRetExecError;
    char arg[1100];
    int n = snprintf(arg, sizeof arg, " /batch_update=\"%s\"", installdir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof arg) return kRetExecError;
    int code = SpawnVerified(program, arg, &st);
    if (code == 0) return 0;
    return code < 0 ? kRetExecError : kRetSetupFailed;
}

// Make the work directory afresh below the installation open on inst_fd:
// a leftover one (of a run that was killed, or planted) is removed first
// without following any link in it, and the new one is 0700 whatever the
// umask. Returns its descriptor, or -1.
int MakeWorkDirectory(int inst_fd) {
    if (remove_tree_at(inst_fd, kWorkName) != 0) return -1;
    if (mkdirat(inst_fd, kWorkName, 0700) != 0) return -1;
    UniqueFd work(openat(inst_fd, kWorkName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!work.valid() || fstat(work.get(), &st) != 0 || st.st_uid != geteuid() ||
        fchmod(work.get(), 0700) != 0)
        return -1;
    return work.release();
}

// Unpack the checked package's payload archive into the work directory.
// The archive is read where it lies, at the end of the package; only a
// payload followed by further bytes is written out first, so that the
// archive ends where the payload does. Returns a return value.
int UnpackPayload(const t_checked_payload &checked, int work_fd) {
    t_entry_sink sink = {work_fd, nullptr};
    int r;
    if (checked.offset + static_cast<off_t>(checked.len) == checked.st.st_size) {
        if (lseek(checked.fd.get(), checked.offset, SEEK_SET) != checked.offset)
            return kRetReadError;
        r = ExtractInto(checked.fd.get(), sink);
        // Rewritten in place meanwhile: what was unpacked is not what was checked.
        if (r == 0 && PayloadChanged(&checked)) r = kRetDamaged;
        return r;
    }
    UniqueFd out(create_file_at(work_fd, kPayloadName, 0600));
    if (!out.valid()) return kRetSaveError;
    r = WriteCheckedPayloadTo(&checked, out.get());
    if (out.reset() != 0 && r == 0) r = kRetSaveError;
    if (r != 0) return r;
    UniqueFd in(openat(work_fd, kPayloadName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return in.valid() ? ExtractInto(in.get(), sink) : kRetReadError;
}

// The no-setup case: the inner archive's files staged in the work
// directory, then renamed into the installation. Returns a return value.
int InstallProgramFiles(int work_fd, int inst_fd, uint32_t app_build) {
    UniqueFd inner(openat(work_fd, kInnerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) return kRetReadError;
    t_staged staged;
    staged.work_fd = work_fd;
    staged.inst_fd = inst_fd;
    t_entry_sink sink = {-1, &staged};
    int r = ExtractInto(inner.get(), sink);
    inner.reset();
    if (r != 0) return r;
    fputs(kProgressErase, stdout);
    r = WriteJournal(&staged, app_build);
    return r != 0 ? r : CommitStaged(&staged);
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
    UniqueFd dest(open(destination[0] ? destination : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest.valid()) return kRetSaveError;
    return ExtractInto(fd.get(), t_entry_sink{dest.get(), nullptr});
}

int CompleteEnvironmentUpgrade(const char *dir, t_act_ver *act, int *touched) {
    char work_dir[1024], work_dest[1024];
    if (!join_path(work_dir, sizeof work_dir, dir, kWorkName) ||
        !join_path(work_dest, sizeof work_dest, work_dir, oddelovac))
        return kRetSaveError;
    UniqueFd inst(open(dir[0] ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!inst.valid()) return 0;  // the run reports what it cannot reach
    int outcome = kStagedNone;
    uint32_t app_build = 0;
    int r = CompleteStaged(inst.get(), kWorkName, work_dest, &outcome, &app_build);
    if (r != 0) return r;
    // Put back, the originals are the environment velto.ver names, and the
    // upgrade is planned again. A work directory without a journal is what
    // a failed or killed upgrade left: nothing in it is needed any more.
    if (outcome == kStagedInstalled) {
        printf("Environment upgrade...\r\n");
        *touched = 1;
        act->app_build = app_build;
    }
    remove_tree_at(inst.get(), kWorkName);
    return 0;
}

namespace {

// UpdateApp with the package at path package, checked once the work
// directory is made, or checked beforehand into *ahead (not null).
int UpdateFrom(const char *package, t_env_package *ahead, const char *setup_program,
               const char *dir, t_act_ver *act) {
    char work_dir[1024], work_dest[1024];
    if (!join_path(work_dir, sizeof work_dir, dir, kWorkName) ||
        !join_path(work_dest, sizeof work_dest, work_dir, oddelovac))
        return kRetSaveError;
    UniqueFd inst(open(dir[0] ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!inst.valid()) return kRetSaveError;
    UniqueFd work(MakeWorkDirectory(inst.get()));
    if (!work.valid()) return kRetSaveError;

    t_env_package own;
    t_env_package *pkg = ahead;
    if (!pkg) {
        pkg = &own;
        memset(&pkg->rec, 0, sizeof pkg->rec);
        pkg->result = CheckPayload(package, &pkg->rec, &pkg->checked);
    }
    int r = pkg->result;
    if (r == 0) r = UnpackPayload(pkg->checked, work.get());
    if (r == 0) {
        fputs(kProgressErase, stdout);
        if (setup_program && setup_program[0])
            r = RunSetupProgram(work.get(), work_dest, setup_program, dir);
        else
            r = InstallProgramFiles(work.get(), inst.get(), pkg->rec.app_build);
    }
    // A journal left behind is what the next run completes or puts back
    // the upgrade from: the work directory stays with it.
    struct stat st;
    bool journal_left =
        fstatat(work.get(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    work.reset();
    if (!journal_left) EraseDirectory(work_dir, 1);
    if (r == 0) act->app_build = pkg->rec.app_build;
    return r;
}

}  // namespace

int UpdateApp(const char *package, const char *setup_program, const char *dir, t_act_ver *act) {
    return UpdateFrom(package, nullptr, setup_program, dir, act);
}

int UpdateAppChecked(t_env_package *pkg, const char *setup_program, const char *dir,
                     t_act_ver *act) {
    return UpdateFrom(nullptr, pkg, setup_program, dir, act);
}
