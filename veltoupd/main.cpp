#include "main.h"

#include <stdio.h>
#include <string.h>

#include "helpfunc.h"
#include "plan.h"
#include "platforms.h"
#include "report.h"
#include "retvals.h"
#include "run.h"
#include "version_file.h"

namespace {

const char kBanner[] =
    "VELTO Command-line update system \r\n"
    "Applies update packages from a mirror directory to a VELTO installation\r\n"
    "\r\n";

const char kShortUsage[] =
    "Usage: VELTOUPD mirror [directory] [parameters]\r\n"
    "To get the parameter list enter VELTOUPD /help\r\n"
    "\r\n";

const char kUsage[] =
    "Usage: VELTOUPD mirror [directory] [parameters]\r\n"
    "\r\n"
    "mirror        : Directory containing the update files\r\n"
    "directory     : VELTO installation directory\r\n"
    "                If not specified, directory with running VELTOUPD\r\n"
    "                will be used instead \r\n"
    "parameters:\r\n"
    "/update       : Update performed, if available.\r\n"
    "/minimal      : Update limited to virus database actualization and modules\r\n"
    "                necessary to support current database version.\r\n"
    "/show_retvals : Lists available return values of the VELTOUPD program\r\n"
    "/help, /?     : Lists all available parameters\r\n"
    "\r\n"
    "special parameters (not to be used unless urgently needed):\r\n"
    "/no_setup     : Environment upgrade with replacement of the old files only;\r\n"
    "                update installation program is not executed.\r\n"
    "/no_signature : Update file will be used even when not signed by a valid\r\n"
    "                digital signature. (error 112)\r\n"
    "/force        : Update performed even if a potential data integrity problem on\r\n"
    "                an updated system might occur. (error 108)\r\n"
    "\r\n"
    "In case of specification of the path to the update files only (without any\r\n"
    "other parameters), the list of the update files in a particular directory\r\n"
    "is displayed and update options of a particular computer are presented.\r\n"
    "\r\n";

struct Option {
    const char *text;
    int32_t *flag;
};

// Paths are cut to 1022 characters so that chkslash always has room for
// its separator.
const int kPathKeep = static_cast<int>(sizeof parms.mirror) - 1;

void PrintResult(int r) {
    if (r < kRetReadError)
        printf("\r\nReturn value %i:\r\n%s\r\n", r, retval_msg_good[r]);
    else
        printf("\r\nError %i:\r\n%s\r\n", r, retval_msg_error[r - kRetReadError]);
}

}  // namespace

void chkslash(char *path) {
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/') {
        path[n] = oddelovac[0];
        path[n + 1] = '\0';
    }
}

void ParseCmdLine(int argc, char **argv) {
    memset(&parms, 0, sizeof parms);
    strcpymax(parms.directory, this_file, kPathKeep);
    char *sep = strrchr(parms.directory, '\\');
    if (sep) {
        strcpymax(oddelovac, "\\", sizeof oddelovac);
    } else {
        sep = strrchr(parms.directory, '/');
    }
    if (sep) sep[1] = '\0';

    parms.level = kModeFull;
    parms.no_setup = 0;

    const Option options[] = {
        {"-minimal", nullptr},
        {"-update", &parms.do_update},
        {"-show_retvals", &parms.show_retvals},
        {"-no_setup", &parms.no_setup},
        {"-force", &parms.force},
        {"-no_signature", &parms.no_signature},
        {"-help", &parms.help},
        {"-?", &parms.help},
    };
    int positional = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        while (*arg == ' ')
            arg++;
        bool matched = false;
        if (*arg != '-') {
            if (positional == 0) {
                strcpymax(parms.mirror, arg, kPathKeep);
            } else if (positional == 1) {
                strcpymax(parms.directory, arg, kPathKeep);
                parms.dir_given = 1;
            }
            positional++;
        }
        for (const Option &o : options) {
            if (strnicmp(arg, o.text, static_cast<unsigned>(strlen(o.text))) != 0) continue;
            matched = true;
            if (o.flag)
                *o.flag = 1;
            else
                parms.level = kModeMinimal;
        }
        // A mistyped option would otherwise pass unseen; the run goes on.
        if (*arg == '-' && !matched) Report(kMsgUnknownOption, arg);
    }
    chkslash(parms.directory);
    chkslash(parms.mirror);
}

void ShowRetvals(void) {
    printf("List of available return values:\r\nvalue   definition\r\n");
    for (int v = kRetOk; v <= kRetNewerAvailable; v++)
        printf("%7d   %s\r\n", v, retval_msg_good[v]);
    for (int v = kRetReadError; v <= kRetNotSigned; v++)
        printf("%7d   %s\r\n", v, retval_msg_error[v - kRetReadError]);
}

int veltoupd_main(int argc, char **argv) {
    fputs(kBanner, stdout);

    const char *name = argc > 0 && argv[0] ? argv[0] : "veltoupd";
    if (strchr(name, '/'))
        strcpymax(this_file, name, sizeof this_file);
    else
        snprintf(this_file, sizeof this_file, "./%s", name);

    ParseCmdLine(argc, argv);
    if (parms.help) {
        fputs(kUsage, stdout);
        return kRetOk;
    }
    if (parms.show_retvals) {
        ShowRetvals();
        return kRetOk;
    }
    if (parms.mirror[0] == '\0') {
        fputs(kShortUsage, stdout);
        return kRetOk;
    }

    memset(&app_ver, 0, sizeof app_ver);
    memset(&mod_ver, 0, sizeof mod_ver);
    memset(&inc_ver, 0, sizeof inc_ver);
    memset(&act_ver, 0, sizeof act_ver);

    printf("Searching for current version...\r\n");
    // An update run holds the installation for itself from reading velto.ver
    // to writing it back: a second run waits here, and two runs never share
    // the work files or plan from a state the other is changing.
    int r = 0;
    if (parms.do_update) {
        fflush(stdout);
        r = CheckInstallDirectory(parms.directory);
        if (r == 0 && LockInstallDirectory(parms.directory) != 0) r = kRetNotInstalled;
    }
    if (r == 0) r = LoadActVersionInfo(parms.directory, &act_ver);
    if (r == kRetRefused && parms.force) {
        r = kRetOk;
        parms.no_setup = 1;
    }
    if (r >= kRetReadError) {
        PrintResult(r);
        return r;
    }

    if (parms.do_update) {
        int touched = 0;
        r = UpdateIt(&parms, &touched);
        if (touched) {
            int s = SaveActVersionInfo(parms.directory, &act_ver);
            if (r < kRetReadError && s != 0) r = s;
        }
    } else {
        r = ShowInfo(&parms);
    }
    PrintResult(r);
    return r;
}
