#include "install.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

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

// The longest installation directory (with its "/") whose derived settings
// ("velto.auth" below it) still fit the 511 characters of a setting field;
// a longer one would leave cut paths in the update script.
const int kMaxVeltodir = kSettingSize - 1 - (int)(sizeof kAuthTemplate - 1);

// veltoupd's return values that mean the package's mirror was usable, and
// the first of its error values.
enum { kRetUpdated = 2, kRetUpgraded = 3, kRetNewerAvailable = 4, kRetFirstError = 100 };

// The installer's exit status: it ran to its end, or stopped early.
enum { kExitDone = 0, kExitStopped = 1 };

char veltodir[1024] = "/usr/local/velto";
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

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Steps 3 to 5: take the answer, make sure the directory exists, end it in
// "/". Returns kExitDone, or kExitStopped after printing why not.
int choose_directory(void) {
    char line[1014];
    if (!fgets(line, sizeof line, stdin)) line[0] = '\0';
    strip_crlf(line);
    if (line[0]) strcpymax(veltodir, line, sizeof veltodir);

    if ((int)strlen(veltodir) + (veltodir[strlen(veltodir) - 1] == '/' ? 0 : 1) > kMaxVeltodir) {
        printf(MSG_DIR_TOO_LONG, kMaxVeltodir - 1);
        return kExitStopped;
    }
    struct stat st;
    if (stat(veltodir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            printf(MSG_NOT_A_DIR, veltodir);
            return kExitStopped;
        }
    } else if (mkdir(veltodir, 0755) != 0) {
        printf(MSG_MKDIR_FAILED);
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
        if (copy_file(veltodir, files[i].name, files[i].mode) != kCopyOk) all = false;
    return all;
}

int run_installation(void) {
    say(MSG_WELCOME);
    printf(MSG_PROMPT, veltodir);
    fflush(stdout);
    if (choose_directory() != kExitDone) return kExitStopped;

    say(MSG_LOOKING);
    bool found = exists(veltodir, "velto");
    bool has_control = found && is_regular(veltodir, "velto.ver");
    bool has_script = found && is_regular(veltodir, "update");
    if (!found)
        say(MSG_NONE_FOUND);
    else if (has_control && has_script)
        say(MSG_FOUND);
    else
        say(MSG_FOUND_CORRUPTED);

    bool settings_read = false;
    if (found && has_script) {
        say(MSG_READING_SETTINGS);
        settings_read = get_update_settings(veltodir, &update_settings) == 0;
        say(settings_read ? MSG_SETTINGS_OK : MSG_FAILED);
        // Only the auth file and the server carry over. The new script names
        // this installation and its "mirror" subdirectory, so that is the
        // mirror made and seeded below, not whatever the old script named.
        use_installation_dirs();
    }

    say(MSG_COPYING);
    say(copy_all(install_files, sizeof install_files / sizeof install_files[0])
            ? MSG_OK
            : MSG_COPY_INCOMPLETE);

    say(MSG_WRITING_SCRIPT);
    if (!settings_read) set_default_settings();
    struct stat st;
    if (stat(update_settings.authfile, &st) != 0) copy_new_file(veltodir, kAuthTemplate, kAuthMode);
    if (put_update_settings("", veltodir, &update_settings) == 0) say(MSG_OK);

    if (!has_control) {
        say(MSG_WRITING_CONTROL);
        say(copy_file(veltodir, "velto.ver", 0644) == kCopyOk ? MSG_OK : MSG_NO_CONTROL);
    }

    say(found ? MSG_UPDATING : MSG_INSTALLING);
    int applied = try_to_update(veltodir);
    say(applied < 0 || applied >= kRetFirstError ? MSG_FAILED : MSG_OK);

    bool seed = true;
    if (mkdir(update_settings.mirrordir, 0755) != 0) {
        if (errno == EEXIST)
            seed = false;
        else
            printf(MSG_MIRROR_MKDIR, update_settings.mirrordir);
    }
    if (seed &&
        (applied == kRetUpdated || applied == kRetUpgraded || applied == kRetNewerAvailable)) {
        say(MSG_SEEDING);
        say(copy_all(mirror_files, sizeof mirror_files / sizeof mirror_files[0]) ? MSG_OK
                                                                                 : MSG_SEED_FAILED);
    }

    say(MSG_COMPLETE);
    return kExitDone;
}

}  // namespace

int install_main(void) {
    HeapBuffer block(copy_buffer_size);
    if (!block.valid()) {
        say(MSG_NO_MEMORY);
        return kExitStopped;
    }
    copy_buffer = block.get();
    int status = run_installation();
    copy_buffer = nullptr;
    return status;
}
