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
bool KeyFilePath(const t_parms &cmd, char *path, size_t size) {
    return join_path(path, size, cmd.directory, kKeyFile);
}

// Whether this run checks signatures: velto.pub is there, whatever it
// holds, and "-no_signature" was not given.
bool ChecksSignatures(const t_parms &cmd) {
    char path[1024 + sizeof kKeyFile];
    struct stat st;
    if (cmd.no_signature) return false;
    return !KeyFilePath(cmd, path, sizeof path) || lstat(path, &st) == 0 || errno != ENOENT;
}

// With velto.pub in the installation directory and no "-no_signature", make
// signatures required for this run: its keys, less those of velto.revoked,
// become package_keys. Returns 0, or 112 after naming the file when it
// holds no usable key (an installation that has one never goes on without
// it) or the revoked keys cannot be read.
int RequireSignatures(const t_parms &cmd) {
    static t_sig_keyring keys;
    char path[1024 + sizeof kKeyFile], revoked[sizeof path + sizeof kSigRevokedFileName];
    if (!ChecksSignatures(cmd)) return 0;
    if (!KeyFilePath(cmd, path, sizeof path)) return kRetNotSigned;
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

// A database package read before its step: ExtractPackage's result into its
// work file and the header it read. The work file goes with the record
// unless it was put live.
struct t_db_package {
    int result = 0;
    t_upd_info rec = {};
    char work[2048] = "";
    ~t_db_package() {
        if (work[0]) unlink(work);
    }
};

// The packages of a signed run, each read once before the first step.
struct t_read_ahead {
    bool done = false;  // without signatures the steps read their packages themselves
    t_db_package base, inc;
    t_env_package app;
};

int ExtractDatabase(const char *package, const char *dir, const char *work_name, const char *type,
                    t_db_package *out, t_sig_verdict *why);

// Tell why the package at path cannot be installed as signed, with the key
// ids the verdict names, and give 112.
int RefuseUnsigned(const char *path, const t_sig_verdict &why) {
    char text[kSigVerdictTextSize];
    sig_verdict_text(&why, text, sizeof text);
    printf(kMsgNotSigned, path, text);
    return kRetNotSigned;
}

// With signatures required, read every package of the planned steps once,
// before the first step begins: a database package into its work file, the
// environment package checked and kept open, each checked against its
// signature in that same read. A package that is not signed stops the run
// with 112 before anything is changed; whatever else a read found waits for
// its step, which reports it as it would have. Returns 0 or 112.
int ReadSignedAhead(const t_parms &cmd, unsigned level, t_read_ahead *ahead) {
    ahead->done = true;
    t_sig_verdict why = {};
    if (level & kLevelApp) {
        t_env_package *app = &ahead->app;
        memset(&app->rec, 0, sizeof app->rec);
        app->result = CheckPayload(app_ver.path, &app->rec, &app->checked, &why);
        if (app->result == kRetNotSigned) return RefuseUnsigned(app_ver.path, why);
    }
    if (level & kLevelBase) {
        ExtractDatabase(mod_ver.path, cmd.directory, "velto._00", "base_module", &ahead->base,
                        &why);
        if (ahead->base.result == kRetNotSigned) return RefuseUnsigned(mod_ver.path, why);
    }
    if (level & kLevelInc) {
        ExtractDatabase(inc_ver.path, cmd.directory, "veltoupd._00", "incremental_update",
                        &ahead->inc, &why);
        if (ahead->inc.result == kRetNotSigned) return RefuseUnsigned(inc_ver.path, why);
    }
    return 0;
}

// Every package of the planned steps must be signed (or, without
// signatures, safe from other users) before the first step begins, so a
// forged package stops the run with nothing changed. A signed run reads
// each package for that once, into *ahead, and its steps install what
// that read left. Returns 0, or 112 after naming the package and the
// reason.
int CheckPlannedPackages(const t_parms &cmd, unsigned level, t_read_ahead *ahead) {
    int r = RequireSignatures(cmd);
    if (r != 0) return r;
    if (package_keys) return ReadSignedAhead(cmd, level, ahead);
    if ((level & kLevelApp) && (r = CheckMirrorWriters(app_ver.path, false, false)) != 0) return r;
    if ((level & kLevelBase) && (r = CheckMirrorWriters(mod_ver.path, false, false)) != 0) return r;
    if ((level & kLevelInc) && (r = CheckMirrorWriters(inc_ver.path, false, false)) != 0) return r;
    return 0;
}

// The environment step of the run: refuses with 108 a setup program that
// would run for another platform or for an installation named on the
// command line (unless forced, which drops the setup program).
int UpdateEnvironment(t_parms *cmd, t_read_ahead *ahead, int *touched) {
    printf("Environment upgrade...\r\n");
    if (app_ver.setup_program[0] != '\0' &&
        (stricmp(act_ver.platform, app_ver.platform) != 0 || cmd->dir_given)) {
        if (!cmd->force) return kRetRefused;
        cmd->no_setup = 1;
    }
    *touched = 1;
    const char *setup = cmd->no_setup ? nullptr : app_ver.setup_program;
    if (ahead->done) return UpdateAppChecked(&ahead->app, setup, cmd->directory, &act_ver);
    return UpdateApp(app_ver.path, setup, cmd->directory, &act_ver);
}

int BaseStep(const char *package, const char *dir, t_act_ver *act, t_db_package *ahead);
int IncStep(const char *package, const char *dir, t_act_ver *act, t_db_package *ahead);

}  // namespace

int UpdateIt(t_parms *cmd, int *touched) {
    // An environment upgrade that a killed run left half done is completed
    // first: the plan then starts from the environment it installed.
    RemoveVersionTemps(cmd->directory);
    int completed = CompleteEnvironmentUpgrade(cmd->directory, &act_ver, touched);
    if (completed != 0) return completed;
    // Others who may write to the mirror could plant what is installed:
    // refused unless signatures are checked.
    int writers = CheckMirrorWriters(cmd->mirror, true, ChecksSignatures(*cmd));
    if (writers != 0) return writers;
    printf("Browsing the update files...\r\n");
    ScanUpdates(cmd->mirror, 0);
    fputs(kProgressErase, stdout);
    unsigned level =
        UpdateLevelNeeded(cmd->level, &act_ver, &inc_ver, &mod_ver, &app_ver, nullptr, nullptr);
    // An incremental update the mirror cannot install is left out of the
    // plan; what the plan still holds (a newer base module, the
    // environment) is installed, and the run ends with 105 all the same, as
    // the mirror holds more than it could install.
    int refused = ReportRefusedIncremental(&act_ver, &inc_ver, &mod_ver);
    int done = refused ? kRetIncompatible : kRetUpdated;
    if (level == 0) return refused ? kRetIncompatible : kRetCurrent;
    t_read_ahead ahead;
    int checked = CheckPlannedPackages(*cmd, level, &ahead);
    if (checked != 0) return checked;

    // The environment goes first when the installed one lies outside the
    // range of the mirror's base module, otherwise after the database.
    if ((level & kLevelApp) &&
        (act_ver.app_build < mod_ver.app_min || act_ver.app_build > mod_ver.app_opt)) {
        level &= ~kLevelApp;
        int r = UpdateEnvironment(cmd, &ahead, touched);
        if (r != 0) return r;
    }
    if (level & kLevelBase) {
        printf("Virus database base module update...\r\n");
        *touched = 1;
        int r =
            BaseStep(mod_ver.path, cmd->directory, &act_ver, ahead.done ? &ahead.base : nullptr);
        if (r != 0) return r;
    }
    if (level & kLevelInc) {
        printf("Virus database incremental module update...\r\n");
        *touched = 1;
        int r = IncStep(inc_ver.path, cmd->directory, &act_ver, ahead.done ? &ahead.inc : nullptr);
        if (r != 0) return r;
    }
    if (level & kLevelApp) {
        int r = UpdateEnvironment(cmd, &ahead, touched);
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

// Extract package into the work file dir + work_name (out->work) and check
// its type: out->result is 0 or 106 with out->rec filled and the work file
// written, or the reader's value with no work file left (*why as
// ExtractPackage). Returns out->result.
int ExtractDatabase(const char *package, const char *dir, const char *work_name, const char *type,
                    t_db_package *out, t_sig_verdict *why) {
    if (!join_path(out->work, sizeof out->work, dir, work_name)) {
        out->work[0] = '\0';
        return out->result = kRetSaveError;
    }
    // A stale work file of an interrupted run, or anything planted under its
    // name, goes first: the payload is then written to a new file.
    unlink(out->work);
    out->result = ExtractPackage(package, out->work, &out->rec, why);
    if (out->result != 0) {
        unlink(out->work);
        out->work[0] = '\0';
        return out->result;
    }
    if (strcmp(out->rec.type, type) != 0) out->result = kRetIncorrectUpdate;
    return out->result;
}

// Put the checked work file live as dir + live_name; 107 when it fails.
int InstallDatabase(t_db_package *pkg, const char *dir, const char *live_name) {
    char live[2048];
    bool ok =
        join_path(live, sizeof live, dir, live_name) && ReplaceLiveFile(pkg->work, live, dir) == 0;
    if (ok) pkg->work[0] = '\0';  // it is the live file now
    return ok ? 0 : kRetReplaceFailed;
}

// The base-module step on the package read ahead into *ahead, or read now.
int BaseStep(const char *package, const char *dir, t_act_ver *act, t_db_package *ahead) {
    t_db_package own;
    t_db_package *pkg = ahead ? ahead : &own;
    if (!ahead) ExtractDatabase(package, dir, "velto._00", "base_module", pkg, nullptr);
    int r = pkg->result;
    if (r != 0 && r != kRetIncorrectUpdate) return r;
    // Refused only when the installed environment is both below app_min and
    // above app_opt, so a base module with app_min <= app_opt always fits.
    // The run upgrades an environment outside that range before this step,
    // and refusing every build outside it would refuse base modules that
    // give no app_opt and any base module on a newer environment.
    if (act->app_build < pkg->rec.app_min && act->app_build > pkg->rec.app_opt)
        r = kRetIncompatible;
    if (r != 0) return r;  // the work file goes with the record
    r = InstallDatabase(pkg, dir, "velto.000");
    if (r != 0) return r;
    act->mod_build = pkg->rec.build;
    act->build = pkg->rec.build;
    strcpymax(act->version, pkg->rec.version, sizeof act->version);
    return 0;
}

// The incremental step, as BaseStep.
int IncStep(const char *package, const char *dir, t_act_ver *act, t_db_package *ahead) {
    t_db_package own;
    t_db_package *pkg = ahead ? ahead : &own;
    if (!ahead) ExtractDatabase(package, dir, "veltoupd._00", "incremental_update", pkg, nullptr);
    int r = pkg->result;
    if (r != 0 && r != kRetIncorrectUpdate) return r;
    if (act->mod_build != pkg->rec.req_mod) r = kRetIncompatible;
    if (r != 0) return r;
    r = InstallDatabase(pkg, dir, "veltoupd.000");
    if (r != 0) return r;
    act->build = pkg->rec.build;
    strcpymax(act->version, pkg->rec.version, sizeof act->version);
    return 0;
}

}  // namespace

int UpdateBase(const char *package, const char *dir, t_act_ver *act) {
    return BaseStep(package, dir, act, nullptr);
}

int UpdateInc(const char *package, const char *dir, t_act_ver *act) {
    return IncStep(package, dir, act, nullptr);
}
