#include "install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "copyfile.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "launch.h"
#include "messages.h"
#include "settings.h"

namespace {

struct t_install_file {
    const char *name;
    mode_t mode;
};

const t_install_file install_files[] = {
    {"velto", 0755},          {"veltoumc", 0755},     {"veltoupd", 0755},
    {"README.install", 0644}, {"README.velto", 0644}, {"README.update", 0644},
};

const t_install_file mirror_files[] = {
    {"mirror/admin.ver", 0644},
    {"mirror/mod_base.nup", 0644},
    {"mirror/mod_inc.nup", 0644},
};

// The auth file holds the update server's password: readable by its owner
// only, and an operator's own file is never overwritten.
const char kAuthTemplate[] = "velto.auth";
const mode_t kAuthMode = 0600;

// The vendor's public keys, when the package carries them: an installation
// that has its own keeps them.
const char kPublicKeys[] = "velto.pub";
const mode_t kPublicKeysMode = 0644;
const char kSignatureSuffix[] = ".minisig";

// Package files besides install_files and mirror_files.
const char *const other_package_files[] = {"update", kAuthTemplate, "velto.ver"};

// The longest installation directory (with its "/") whose derived settings
// ("velto.auth" below it) still fit the 511 characters of a setting field;
// a longer one would leave cut paths in the update script.
const int kMaxVeltodir = kSettingSize - 1 - (int)(sizeof kAuthTemplate - 1);

// Characters that end a value of the update script's settings when the
// next installation reads them back, and what to call them.
const struct {
    char c;
    const char *name;
} unfit_chars[] = {
    {' ', "a blank"},         {'\t', "a tab"},
    {'\n', "a newline"},      {'\r', "a carriage return"},
    {'\v', "a vertical tab"}, {'\f', "a form feed"},
    {'\'', "a quote"},        {'"', "a quote"},
    {'\\', "a backslash"},    {'#', "a '#'"},
};

// veltoupd's return values that mean the package's mirror was usable, and
// the first of its error values.
enum { kRetUpdated = 2, kRetUpgraded = 3, kRetNewerAvailable = 4, kRetFirstError = 100 };

// The installer's exit status: every step succeeded, it stopped early, or
// it ran to its end with a step that failed.
enum { kExitDone = 0, kExitStopped = 1, kExitStepFailed = 2 };

char veltodir[1024] = "/usr/local/velto";
char packagedir[1024];
t_update_settings update_settings;

bool exists(const char *dir, const char *name) {
    char path[1024];
    struct stat st;
    return join_path(path, sizeof path, dir, name) && stat(path, &st) == 0;
}

bool is_regular(const char *dir, const char *name) {
    char path[1024];
    struct stat st;
    return join_path(path, sizeof path, dir, name) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether path is a directory holding nothing.
bool is_empty_directory(const char *path) {
    UniqueDir d(opendir(path));
    if (!d.valid()) return false;
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) return false;
    }
    return errno == 0;
}

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// The package is the directory of the installer's own path, so that a run
// by full path from elsewhere never takes the files of the current
// directory. Returns false when the path does not fit.
bool find_package(const char *program) {
    const char *slash = program ? strrchr(program, '/') : nullptr;
    if (!slash) return join_path(packagedir, sizeof packagedir, "./", "");
    int n = snprintf(packagedir, sizeof packagedir, "%.*s", (int)(slash - program + 1), program);
    return n > 0 && (size_t)n < sizeof packagedir;
}

// Tell every file of the package that is missing. Returns true when none is.
bool package_is_complete(void) {
    const char *names[sizeof install_files / sizeof install_files[0] +
                      sizeof mirror_files / sizeof mirror_files[0] +
                      sizeof other_package_files / sizeof other_package_files[0]];
    size_t count = 0;
    for (const t_install_file &f : install_files)
        names[count++] = f.name;
    for (const char *name : other_package_files)
        names[count++] = name;
    for (const t_install_file &f : mirror_files)
        names[count++] = f.name;

    bool complete = true;
    for (size_t i = 0; i < count; i++) {
        char path[1024];
        struct stat st;
        const char *why = nullptr;
        if (!join_path(path, sizeof path, packagedir, names[i]))
            why = strerror(ENAMETOOLONG);
        else if (stat(path, &st) != 0)
            why = strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = kMsgNotRegular;
        if (!why) continue;
        if (complete) printf(kMsgPackageIncomplete, packagedir);
        printf(kMsgPackageMissing, names[i], why);
        complete = false;
    }
    return complete;
}

// What in name the update script's settings cannot hold, or null.
const char *unfit_char(const char *name) {
    for (const char *p = name; *p; p++)
        for (const auto &u : unfit_chars)
            if (*p == u.c) return u.name;
    return nullptr;
}

// Steps 3 to 5: take the answer, make sure the directory exists, end it in
// "/". Returns kExitDone, or kExitStopped after printing why not.
int choose_directory(void) {
    char line[1014];
    if (!fgets(line, sizeof line, stdin)) {
        // End of input takes the default; a failed read is no answer at
        // all, and guessing one would install where nobody asked.
        if (ferror(stdin)) {
            printf(kMsgStdinError, strerror(errno));
            return kExitStopped;
        }
        line[0] = '\0';
    }
    strip_crlf(line);
    if (line[0]) strcpymax(veltodir, line, sizeof veltodir);

    if (const char *what = unfit_char(veltodir)) {
        printf(kMsgDirUnfit, what);
        return kExitStopped;
    }
    if ((int)strlen(veltodir) + (veltodir[strlen(veltodir) - 1] == '/' ? 0 : 1) > kMaxVeltodir) {
        printf(kMsgDirTooLong, kMaxVeltodir - 1);
        return kExitStopped;
    }
    struct stat st;
    if (stat(veltodir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            printf(kMsgNotADir, veltodir);
            return kExitStopped;
        }
    } else if (mkdir(veltodir, 0755) != 0) {
        printf(kMsgMkdirFailed);
        return kExitStopped;
    }
    append_trailing_slash(veltodir);
    return kExitDone;
}

// A setting field holding veltodir followed by name. choose_directory has
// refused directories too long for it, so nothing is cut.
void set_path_setting(char *field, const char *name) {
    join_path(field, kSettingSize, veltodir, name);
}

void use_installation_dirs(void) {
    strcpymax(update_settings.veltodir, veltodir, kSettingSize);
    set_path_setting(update_settings.mirrordir, "mirror");
}

void set_default_settings(void) {
    set_path_setting(update_settings.authfile, kAuthTemplate);
    strcpymax(update_settings.server, VELTO_UPDATE_SERVER, kSettingSize);
    use_installation_dirs();
}

// Copy a table of files into the installation directory, every one tried.
// Returns true when all were copied.
bool copy_all(const t_install_file *files, size_t count) {
    bool all = true;
    for (size_t i = 0; i < count; i++)
        if (copy_file(packagedir, veltodir, files[i].name, files[i].mode) != kCopyOk) all = false;
    return all;
}

// Step 8: the programs and documents, and the vendor's keys when the
// package has them and the installation not yet. Returns true when all
// were copied.
bool copy_installation_files(void) {
    bool all = copy_all(install_files, sizeof install_files / sizeof install_files[0]);
    if (is_regular(packagedir, kPublicKeys) &&
        copy_new_file(packagedir, veltodir, kPublicKeys, kPublicKeysMode) != kCopyOk)
        all = false;
    return all;
}

// Copy name into the mirror, remembering it in copied (count entries) so
// that a failed seeding can take it out again. Returns true when copied.
bool seed_file(const char *name, mode_t mode, const char **copied, size_t *count) {
    if (copy_file(packagedir, veltodir, name, mode) != kCopyOk) return false;
    copied[(*count)++] = name;
    return true;
}

// Remove the temporary files a killed seeding left in the mirror.
void sweep_mirror(void) {
    for (const t_install_file &f : mirror_files) {
        char path[1024], signature[1024];
        if (join_path(path, sizeof path, veltodir, f.name)) new_file_sweep(path);
        if (join_path(signature, sizeof signature, path, kSignatureSuffix))
            new_file_sweep(signature);
    }
}

// Step 13: the package's update files and the signatures beside them, into
// a mirror that holds nothing. All or nothing: when one cannot be copied,
// those that were are removed again, so that the mirror is still empty and
// the next installation seeds it whole. Returns true when all were copied.
bool seed_mirror(void) {
    enum { kMirrorFiles = sizeof mirror_files / sizeof mirror_files[0] };
    char signatures[kMirrorFiles][1024];
    const char *copied[2 * kMirrorFiles];
    size_t count = 0;
    bool all = true;
    for (size_t i = 0; i < kMirrorFiles; i++) {
        const t_install_file &f = mirror_files[i];
        if (!seed_file(f.name, f.mode, copied, &count)) all = false;
        if (join_path(signatures[i], sizeof signatures[i], f.name, kSignatureSuffix) &&
            is_regular(packagedir, signatures[i]) &&
            !seed_file(signatures[i], f.mode, copied, &count))
            all = false;
    }
    if (!all) {
        for (size_t i = 0; i < count; i++) {
            char path[1024];
            if (join_path(path, sizeof path, veltodir, copied[i])) unlink(path);
        }
    }
    return all;
}

// Whether the installation's auth file is the package's own template:
// installing into the package's directory. It is then made private.
bool is_own_auth_template(void) {
    char path[1024];
    if (!join_path(path, sizeof path, packagedir, kAuthTemplate)) return false;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    return fd.valid() && join_path(path, sizeof path, veltodir, kAuthTemplate) &&
           same_file(fd.get(), path);
}

int run_installation(void) {
    say(kMsgWelcome);
    printf(kMsgPrompt, veltodir);
    fflush(stdout);
    if (choose_directory() != kExitDone) return kExitStopped;
    bool failed = false;

    say(kMsgLooking);
    bool found = exists(veltodir, "velto");
    bool has_control = found && is_regular(veltodir, "velto.ver");
    bool has_script = found && is_regular(veltodir, "update");
    if (!found)
        say(kMsgNoneFound);
    else if (has_control && has_script)
        say(kMsgFound);
    else
        say(kMsgFoundCorrupted);

    bool settings_read = false, settings_lost = false;
    if (found && has_script) {
        say(kMsgReadingSettings);
        settings_read = get_update_settings(veltodir, &update_settings) == 0;
        settings_lost = !settings_read;
        say(settings_read ? kMsgSettingsOk : kMsgFailed);
        // Only the auth file and the server carry over. The new script names
        // this installation and its "mirror" subdirectory, so that is the
        // mirror made and seeded below, not whatever the old script named.
        use_installation_dirs();
    }

    say(kMsgCopying);
    if (copy_installation_files()) {
        say(kMsgOk);
    } else {
        say(kMsgCopyIncomplete);
        failed = true;
    }

    say(kMsgWritingScript);
    bool script_written = false;
    if (settings_lost) {
        // Defaults written over settings that could not be read would drop
        // the operator's server and auth file without a word.
        say(kMsgScriptKept);
        failed = true;
    } else {
        if (!settings_read) set_default_settings();
        struct stat st;
        if (stat(update_settings.authfile, &st) != 0 || is_own_auth_template()) {
            if (copy_new_file(packagedir, veltodir, kAuthTemplate, kAuthMode) != kCopyOk)
                failed = true;
        }
        script_written = put_update_settings(packagedir, veltodir, &update_settings) == 0;
        if (script_written)
            say(kMsgOk);
        else
            failed = true;
    }

    if (!has_control) {
        say(kMsgWritingControl);
        if (copy_file(packagedir, veltodir, "velto.ver", 0644) == kCopyOk) {
            say(kMsgOk);
        } else {
            say(kMsgNoControl);
            failed = true;
        }
    }

    say(found ? kMsgUpdating : kMsgInstalling);
    int applied = try_to_update(veltodir, packagedir);
    if (applied < 0 || applied >= kRetFirstError) {
        say(kMsgFailed);
        failed = true;
    } else {
        say(kMsgOk);
    }

    // A mirror that is there but empty is one an earlier run made and could
    // not seed: it is seeded now. What a killed seeding left of its files
    // does not count.
    bool seed = true;
    if (mkdir(update_settings.mirrordir, 0755) != 0) {
        if (errno == EEXIST) {
            sweep_mirror();
            seed = is_empty_directory(update_settings.mirrordir);
        } else {
            printf(kMsgMirrorMkdir, update_settings.mirrordir);
            failed = true;
        }
    }
    if (seed &&
        (applied == kRetUpdated || applied == kRetUpgraded || applied == kRetNewerAvailable)) {
        say(kMsgSeeding);
        if (seed_mirror()) {
            say(kMsgOk);
        } else {
            say(kMsgSeedFailed);
            failed = true;
        }
    }

    say(kMsgComplete);
    // What to fill in next, in the script just written: a script left as it
    // was holds settings nobody read.
    if (script_written) {
        printf(kMsgNextSteps, update_settings.server, veltodir, update_settings.authfile, veltodir);
        fflush(stdout);
    }
    return failed ? kExitStepFailed : kExitDone;
}

}  // namespace

int install_main(int argc, char **argv) {
    // It asks for what it needs: an argument is a mistake (--help, a
    // directory given the way other installers take it), and installing
    // anyway would install where nobody asked.
    if (argc > 1) {
        say(kMsgUsage);
        return kExitStopped;
    }
    const char *program = argc > 0 ? argv[0] : nullptr;
    HeapBuffer block(copy_buffer_size);
    if (!block.valid()) {
        say(kMsgNoMemory);
        return kExitStopped;
    }
    if (!find_package(program)) {
        say(kMsgPackagePath);
        return kExitStopped;
    }
    if (!package_is_complete()) return kExitStopped;
    copy_buffer = block.get();
    int status = run_installation();
    copy_buffer = nullptr;
    return status;
}
