#include "plan.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "fileutil.h"
#include "helpfunc.h"
#include "report.h"
#include "retvals.h"

int FitIncremental(const t_act_ver *act, const t_upd_info *inc, const t_upd_info *mod) {
    if (act->build >= inc->build) return kIncNotNewer;
    if (inc->req_mod == act->mod_build) return kIncApplies;
    if (mod->build == inc->req_mod) return mod->build >= act->build ? kIncWithBase : kIncBaseTooOld;
    // A base module at least as new as the update takes its place.
    return mod->build >= inc->build ? kIncSuperseded : kIncWrongBase;
}

unsigned UpdateLevelNeeded(unsigned level, const t_act_ver *act, const t_upd_info *inc,
                           const t_upd_info *mod, const t_upd_info *app, const char **version_out,
                           unsigned *app_build_out) {
    uint32_t current = act->build;
    const char *version = "";
    unsigned plan = 0;

    int fit = FitIncremental(act, inc, mod);
    if (fit == kIncApplies || fit == kIncWithBase) {
        plan |= kLevelInc;
        current = inc->build;
        version = inc->version;
        // The incremental update rests on the mirror's base module, which
        // goes in first.
        if (fit == kIncWithBase) {
            plan |= kLevelBase;
            if (mod->app_min > act->app_build) plan |= kLevelApp;
        }
    }
    if (mod->build > current) {
        // A base module newer than the incremental update supersedes it.
        plan = kLevelBase;
        version = mod->version;
        if (mod->app_min > act->app_build) plan |= kLevelApp;
    }
    // The optional environment upgrade: full mode only, and only to an
    // environment the mirror's base module is made for.
    if (!(plan & kLevelApp) && app->app_build > act->app_build && mod->app_opt >= app->app_build &&
        level == kModeFull)
        plan |= kLevelApp;

    if (version_out) *version_out = version;
    if ((plan & kLevelApp) && app_build_out) *app_build_out = app->app_build;
    return plan;
}

int ReportRefusedIncremental(const t_act_ver *act, const t_upd_info *inc, const t_upd_info *mod) {
    int fit = FitIncremental(act, inc, mod);
    if (fit != kIncWrongBase && fit != kIncBaseTooOld) return 0;
    unsigned needs = inc->req_mod;
    if (mod->type[0] == '\0')
        Report(kMsgIncNoBase, inc->version, needs);
    else if (fit == kIncBaseTooOld)
        Report(kMsgIncBaseTooOld, inc->version, needs, static_cast<unsigned>(act->build));
    else
        Report(kMsgIncWrongBase, inc->version, needs, static_cast<unsigned>(mod->build));
    return 1;
}

// ---- Mirror scan and information display ---------------------------------

namespace {

// What the scan and the information display print, in the order printed.
const char kTableHead[] =
    "File         Type           Version  Platform    Language\r\n"
    "============ ============== ======== =========== ==========\r\n";
const char kEntryName[] = "%-12s";
const char kEntryError[] = " error %i\r\n";
const char kEntryInc[] = " inc. module       %s\r\n";
const char kEntryBase[] = " base module       %s\r\n";
const char kEntryApp[] = " environment    %4d.%03d %-11s %-10s\r\n";
const char kEntryUnknown[] = " unknown\r\n";
const char kInstalledInfo[] =
    "\r\nInformation on the VELTO current version installed:\r\n\r\n"
    "Version             : %s\r\n"
    "Environment version : %d.%03d\r\n"
    "Language            : %s\r\n"
    "Platform            : %s\r\n\r\n";
const char kMirrorInfo[] = "Information on update files in the directory %s:\r\n\r\n";
const char kDatabaseOffer[] = "Virus database, version %s can be updated to version %s.\r\n";
const char kEnvironmentOffer[] =
    "Environment version %d.%03d can be upgraded to version %d.%03d.\r\n";

const char kTypeInc[] = "incremental_update";
const char kTypeBase[] = "base_module";
const char kTypeAppPrefix[] = "VELTO_FOR_";

// A build as the user sees it: build / 1000 and the remainder.
int BuildMajor(uint32_t build) {
    return static_cast<int>(build / 1000);
}
int BuildMinor(uint32_t build) {
    return static_cast<int>(build % 1000);
}

// A name that ends in ".nup" (any case) and is longer than 3 characters.
bool HasNupName(const char *name) {
    size_t n = strlen(name);
    return n > 3 && stricmp(name + n - 4, ".nup") == 0;
}

// Whether dir + name may be a package: an entry that exists and is not a
// regular file (a directory, a FIFO) is passed over without a line, as
// entries with other names are; one that cannot be looked at is left for
// the reader to report.
bool MayBePackage(const char *dir, const char *name) {
    char path[sizeof(t_upd_info::path)];
    if (!join_path(path, sizeof path, dir, name)) return true;
    struct stat st;
    return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

void ScanUpdates(const char *dir, int verbose) {
    if (verbose) fputs(kTableHead, stdout);
    UniqueDir d(opendir(dir));
    if (!d.valid()) {
        ReportPathError(dir);
        return;
    }
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d.get());
        if (!e) break;
        if (HasNupName(e->d_name) && MayBePackage(dir, e->d_name))
            ScanNupInfo(dir, e->d_name, verbose);
    }
    // A failed read of the directory is not its end: the packages after it
    // were never seen.
    if (errno != 0) ReportPathError(dir);
}

void ScanNupInfo(const char *dir, const char *name, int verbose) {
    if (!verbose) fputs(kProgressErase, stdout);
    printf(kEntryName, name);

    t_upd_info rec;
    char path[sizeof rec.path];
    int r = kRetReadError;  // a path too long for the record cannot be read
    if (join_path(path, sizeof path, dir, name)) r = ExtractFile(path, nullptr, &rec);
    if (r != 0) {
        int reason = errno;
        printf(kEntryError, r);
        if (r == kRetReadError && reason != 0) {
            errno = reason;
            ReportPathError(path);
        }
        return;
    }

    if (strcmp(rec.type, kTypeInc) == 0) {
        inc_ver = rec;
        if (verbose) printf(kEntryInc, rec.version);
    } else if (strcmp(rec.type, kTypeBase) == 0) {
        mod_ver = rec;
        if (verbose) printf(kEntryBase, rec.version);
    } else if (strncmp(rec.type, kTypeAppPrefix, strlen(kTypeAppPrefix)) == 0) {
        if (strcmp(rec.platform, act_ver.platform) == 0 &&
            strcmp(rec.language, act_ver.language) == 0)
            app_ver = rec;
        if (verbose)
            printf(kEntryApp, BuildMajor(rec.app_build), BuildMinor(rec.app_build), rec.platform,
                   rec.language);
    } else {
        fputs(kEntryUnknown, stdout);
    }
    // The silent form's progress line has no line end: show it now.
    if (!verbose) fflush(stdout);
}

int ShowInfo(const t_parms *cmd) {
    printf(kInstalledInfo, act_ver.version, BuildMajor(act_ver.app_build),
           BuildMinor(act_ver.app_build), act_ver.language, act_ver.platform);
    printf(kMirrorInfo, cmd->mirror);
    ScanUpdates(cmd->mirror, 1);

    const char *version = "";
    unsigned plan =
        UpdateLevelNeeded(cmd->level, &act_ver, &inc_ver, &mod_ver, &app_ver, &version, nullptr);
    fputs("\r\n", stdout);
    ReportRefusedIncremental(&act_ver, &inc_ver, &mod_ver);
    if (plan & (kLevelInc | kLevelBase)) printf(kDatabaseOffer, act_ver.version, version);
    if (plan & kLevelApp)
        printf(kEnvironmentOffer, BuildMajor(act_ver.app_build), BuildMinor(act_ver.app_build),
               BuildMajor(app_ver.app_build), BuildMinor(app_ver.app_build));
    return plan != 0 ? kRetNewerAvailable : kRetCurrent;
}
