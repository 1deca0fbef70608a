#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "package.h"
#include "plan.h"
#include "platforms.h"
#include "retvals.h"
#include "run_state.h"
#include "signature.h"
#include "version_file.h"

namespace {

// The file whose keys every package of a run must be signed with; the file
// of revoked keys lies beside it (kSigRevokedFileName).
const char kKeyFile[] = "velto.pub";

// The installation's key file into path (size bytes). Returns false when
// it does not fit.
bool KeyFilePath(char *path, size_t size) {
    return join_path(path, size, parms.directory, kKeyFile);
}

// Whether this run checks signatures: velto.pub is there, whatever it
// holds, and "-no_signature" was not given.
bool ChecksSignatures() {
    char path[1024 + sizeof kKeyFile];
    struct stat st;
    if (parms.no_signature) return false;
    return !KeyFilePath(path, sizeof path) || lstat(path, &st) == 0 || errno != ENOENT;
}

// With velto.pub in the installation directory and no "-no_signature", make
// signatures required for this run: its keys, less those of velto.revoked,
// become package_keys. Returns 0, or 112 after naming the file when it
// holds no usable key (an installation that has one never goes on without
// it) or the revoked keys cannot be read.
int RequireSignatures() {
    static t_sig_keyring keys;
    char path[1024 + sizeof kKeyFile], revoked[sizeof path + sizeof kSigRevokedFileName];
    if (!ChecksSignatures()) return 0;
    if (!KeyFilePath(path, sizeof path)) return kRetNotSigned;
    int r = sig_load_keys(path, &keys);
    if (r != kSigOk) {
        printf(kMsgNotSigned, path, sig_result_txt(r));
        return kRetNotSigned;
    }
    if (!sig_revoked_file_name(path, revoked, sizeof revoked)) return kRetNotSigned;
    r = sig_load_revoked(revoked, &keys);
    if (r != kSigOk) {
        printf(kMsgNotSigned, r == kSigAllKeysRevoked ? path : revoked, sig_result_txt(r));
        return kRetNotSigned;
    }
    package_keys = &keys;
    return 0;
}

// Check the package at path before the run changes anything: its
// signature, or without signatures who may write to it. Returns 0, or 112
// after naming the package and the reason.
int CheckPlannedPackage(const char *path) {
    if (!package_keys) return CheckMirrorWriters(path, false, false);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        printf(kMsgNotSigned, path, sig_result_txt(kSigFileUnreadable));
        return kRetNotSigned;
    }
    return CheckPackageSignature(fd.get(), path) == kSigOk ? 0 : kRetNotSigned;
}

// Every package of the planned steps must be signed (or, without
// signatures, safe from other users) before the first step begins, so a
// forged package stops the run with nothing changed. Each step checks its
// package once more over the descriptor it extracts from.
int CheckPlannedPackages(unsigned level) {
    int r = RequireSignatures();
    if (r != 0) return r;
    if ((level & kLevelApp) && (r = CheckPlannedPackage(app_ver.path)) != 0) return r;
    if ((level & kLevelBase) && (r = CheckPlannedPackage(mod_ver.path)) != 0) return r;
    if ((level & kLevelInc) && (r = CheckPlannedPackage(inc_ver.path)) != 0) return r;
    return 0;
}

// The environment step of the run: refuses with 108 a setup program that
// would run for another platform or for an installation named on the
// command line (unless forced, which drops the setup program).
int UpdateEnvironment(int *touched) {
    printf("Environment upgrade...\r\n");
    if (app_ver.setup_program[0] != '\0' &&
        (stricmp(act_ver.platform, app_ver.platform) != 0 || parms.dir_given)) {
        if (!parms.force) return kRetRefused;
        parms.no_setup = 1;
    }
    *touched = 1;
    return UpdateApp(app_ver.path, parms.no_setup ? nullptr : app_ver.setup_program,
                     parms.directory, &act_ver);
}

}  // namespace

int UpdateIt(int *touched) {
    // An environment upgrade that a killed run left half done is completed
    // first: the plan then starts from the environment it installed.
    RemoveVersionTemps(parms.directory);
    int completed = CompleteEnvironmentUpgrade(parms.directory, &act_ver, touched);
    if (completed != 0) return completed;
    // Others who may write to the mirror could plant what is installed:
    // refused unless signatures are checked.
    int writers = CheckMirrorWriters(parms.mirror, true, ChecksSignatures());
    if (writers != 0) return writers;
    printf("Browsing the update files...\r\n");
    ScanUpdates(parms.mirror, 0);
    fputs(kProgressErase, stdout);
    unsigned level =
        UpdateLevelNeeded(parms.level, &act_ver, &inc_ver, &mod_ver, &app_ver, nullptr, nullptr);
    // An incremental update the mirror cannot install is left out of the
    // plan; what the plan still holds (a newer base module, the
    // environment) is installed, and the run ends with 105 all the same, as
    // the mirror holds more than it could install.
    int refused = ReportRefusedIncremental(&act_ver, &inc_ver, &mod_ver);
    int done = refused ? kRetIncompatible : kRetUpdated;
    if (level == 0) return refused ? kRetIncompatible : kRetCurrent;
    int checked = CheckPlannedPackages(level);
    if (checked != 0) return checked;

    // The environment goes first when the installed one lies outside the
    // range of the mirror's base module, otherwise after the database.
    if ((level & kLevelApp) &&
        (act_ver.app_build < mod_ver.app_min || act_ver.app_build > mod_ver.app_opt)) {
        level &= ~kLevelApp;
        int r = UpdateEnvironment(touched);
        if (r != 0) return r;
    }
    if (level & kLevelBase) {
        printf("Virus database base module update...\r\n");
        *touched = 1;
        int r = UpdateBase(mod_ver.path, parms.directory, &act_ver);
        if (r != 0) return r;
    }
    if (level & kLevelInc) {
        printf("Virus database incremental module update...\r\n");
        *touched = 1;
        int r = UpdateInc(inc_ver.path, parms.directory, &act_ver);
        if (r != 0) return r;
    }
    if (level & kLevelApp) {
        int r = UpdateEnvironment(touched);
        if (r != 0) return r;
    }
    return done;
}

// ---- Database steps ---------------------------------------------------------

namespace {

// Force the work file's bytes to disk and rename it over the live file, then
// make the rename itself durable. A crash or kill at any moment leaves the
// live name holding either the old file or the complete new one. Returns 0,
// or -1 when a step failed: before the rename the work file is still
// there; a rename that cannot be made durable counts as failed too, since
// a crash could still undo it.
int ReplaceLiveFile(const char *work, const char *live, const char *dir) {
    UniqueFd fd(open(work, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0 || fd.reset() != 0) return -1;
    if (rename(work, live) != 0) return -1;
    return sync_directory(dir);
}

// Extract package into dir + work_name and check its type. Returns 0 or 106
// with rec filled and the work file written, or the reader's value with no
// work file left.
int ExtractDatabase(const char *package, const char *dir, const char *work_name, const char *type,
                    char *work, size_t work_size, t_upd_info *rec) {
    if (!join_path(work, work_size, dir, work_name)) return kRetSaveError;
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
    if (!join_path(live, sizeof live, dir, live_name) || ReplaceLiveFile(work, live, dir) != 0) {
        unlink(work);
        return kRetReplaceFailed;
    }
    return 0;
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
