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

// The first of veltoupd's error values.
enum { kRetFirstError = 100 };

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

// One file that seeding puts into the mirror: a name below the package and
// the installation ("mirror/NAME").
struct t_seed_file {
    char name[64];
    mode_t mode;
};
const size_t kMaxSeedFiles = 2 * sizeof mirror_files / sizeof mirror_files[0];
const char kMirrorIndex[] = "mirror/admin.ver";

// The files seeding copies, in the order it copies them: each package
// after its signature (when the package has one), the index last, so that
// a mirror with an index holds every file it names. Returns their count.
size_t list_seed_files(t_seed_file *seeds) {
    size_t n = 0;
    const t_install_file *index = nullptr;
    for (const t_install_file &f : mirror_files) {
        if (strcmp(f.name, kMirrorIndex) == 0) {
            index = &f;
            continue;
        }
        t_seed_file &sig = seeds[n];
        if (join_path(sig.name, sizeof sig.name, f.name, kSignatureSuffix) &&
            is_regular(packagedir, sig.name)) {
            sig.mode = f.mode;
            n++;
        }
        strcpymax(seeds[n].name, f.name, sizeof seeds[n].name);
        seeds[n++].mode = f.mode;
    }
    if (index) {
        strcpymax(seeds[n].name, index->name, sizeof seeds[n].name);
        seeds[n++].mode = index->mode;
    }
    return n;
}

// The seed file whose name in the mirror is the len bytes at name, or null.
const t_seed_file *find_seed(const t_seed_file *seeds, size_t count, const char *name,
                             size_t len) {
    for (size_t i = 0; i < count; i++) {
        const char *base = strchr(seeds[i].name, '/') + 1;
        if (strlen(base) == len && strncmp(base, name, len) == 0) return &seeds[i];
    }
    return nullptr;
}

// Remove entry of the mirror open as d when it is a temporary file that a
// killed seeding left (".NAME.XXXXXX" of a seed file, a regular file).
// Returns whether entry is one such name.
bool sweep_seed_temp(DIR *d, const char *entry, const t_seed_file *seeds, size_t count) {
    size_t len = temp_beside_name(entry);
    if (len == 0 || !find_seed(seeds, count, entry + 1, len)) return false;
    struct stat st;
    if (fstatat(dirfd(d), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(dirfd(d), entry, 0);
    return true;
}

// Whether the file open on a holds the same bytes as the one open on b:
// 1 or 0, or -1 (a) or -2 (b) with errno set when one cannot be read.
// Reads through the copy buffer, half for each.
int same_bytes(int a, int b) {
    const size_t half = copy_buffer_size / 2;
    char *buf_a = copy_buffer, *buf_b = copy_buffer + half;
    for (;;) {
        ssize_t got_a = read_full(a, buf_a, half);
        if (got_a < 0) return -1;
        ssize_t got_b = read_full(b, buf_b, half);
        if (got_b < 0) return -2;
        if (got_a != got_b || memcmp(buf_a, buf_b, (size_t)got_a) != 0) return 0;
        if (got_a == 0) return 1;
    }
}

// Whether the installation's copy of seed file name is a copy of the
// package's: 1 or 0 (also when it is no regular file), or -1 after naming
// the file that cannot be read and why.
int is_seeded_copy(const char *name) {
    char ours[1024], theirs[1024];
    if (!join_path(ours, sizeof ours, veltodir, name) ||
        !join_path(theirs, sizeof theirs, packagedir, name))
        return 0;
    UniqueFd in_mirror(open(ours, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in_mirror.valid() && errno == ELOOP) return 0;
    const char *failed = ours;
    if (in_mirror.valid() && fstat(in_mirror.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return 0;
        UniqueFd in_package(open(theirs, O_RDONLY | O_CLOEXEC));
        int same = in_package.valid() ? same_bytes(in_mirror.get(), in_package.get()) : -2;
        if (same >= 0) return same;
        if (same == -2) failed = theirs;
    }
    printf(kMsgSeedFileUnreadable, failed, strerror(errno));
    return -1;
}

// What the installation's existing mirror is to seeding.
enum { kMirrorSeeded, kMirrorUnseeded, kMirrorUnreadable };

// A mirror is unseeded when all it holds is what a seeding of this package
// left, copies of some of its files; seeded (or in use, by veltoumc or the
// operator) when it holds all of them or anything else. Returns a
// kMirror* value; an unreadable one is named with the cause.
int examine_mirror(const t_seed_file *seeds, size_t count) {
    UniqueDir d(opendir(update_settings.mirrordir));
    if (!d.valid()) {
        printf(kMsgMirrorUnreadable, update_settings.mirrordir, strerror(errno));
        return kMirrorUnreadable;
    }
    size_t copies = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d.get());
        if (!e) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
            sweep_seed_temp(d.get(), e->d_name, seeds, count))
            continue;
        const t_seed_file *seed = find_seed(seeds, count, e->d_name, strlen(e->d_name));
        if (!seed) return kMirrorSeeded;
        int copy = is_seeded_copy(seed->name);
        if (copy < 0) return kMirrorUnreadable;
        if (copy == 0) return kMirrorSeeded;
        copies++;
    }
    if (errno != 0) {
        printf(kMsgMirrorUnreadable, update_settings.mirrordir, strerror(errno));
        return kMirrorUnreadable;
    }
    return copies == count ? kMirrorSeeded : kMirrorUnseeded;
}

// Flush the mirror directory, so that what was renamed into it survives a
// crash. Returns true, or false after saying why not.
bool flush_mirror(void) {
    if (sync_directory(update_settings.mirrordir) == 0) return true;
    printf(kMsgMirrorFlush, update_settings.mirrordir, strerror(errno));
    return false;
}

// Step 13: the package's update files and their signatures into the
// mirror, the index only once every other file is there and flushed. All
// or nothing: when one cannot be copied, those that were are removed
// again, the index first, so that the next installation seeds it whole.
// Returns true when all were copied.
bool seed_mirror(const t_seed_file *seeds, size_t count) {
    size_t copied[kMaxSeedFiles + 1];
    size_t done = 0;
    bool all = true;
    for (size_t i = 0; i < count; i++) {
        bool index = i + 1 == count;
        if (index && (!all || !flush_mirror())) {
            all = false;
            break;
        }
        if (copy_file(packagedir, veltodir, seeds[i].name, seeds[i].mode) != kCopyOk)
            all = false;
        else
            copied[done++] = i;
    }
    if (all && flush_mirror()) return true;
    while (done-- > 0) {
        char path[1024];
        if (join_path(path, sizeof path, veltodir, seeds[copied[done]].name)) unlink(path);
    }
    sync_directory(update_settings.mirrordir);
    return false;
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
        // A run killed as it put the template in place may have left its
        // temporary file, also when the auth file is there now.
        char template_dest[1024];
        if (join_path(template_dest, sizeof template_dest, veltodir, kAuthTemplate))
            new_file_sweep(template_dest);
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

    // The mirror is seeded whatever the applier did, when it is new or
    // holds only what a seeding of this package left: an earlier
    // installation that failed or was killed leaves it so.
    t_seed_file seeds[kMaxSeedFiles + 1];
    size_t seed_count = list_seed_files(seeds);
    int mirror = kMirrorUnseeded;
    if (mkdir(update_settings.mirrordir, 0755) != 0) {
        if (errno == EEXIST) {
            mirror = examine_mirror(seeds, seed_count);
        } else {
            printf(kMsgMirrorMkdir, update_settings.mirrordir);
            mirror = kMirrorUnreadable;
        }
    }
    if (mirror == kMirrorUnreadable) failed = true;
    if (mirror == kMirrorUnseeded) {
        say(kMsgSeeding);
        if (seed_mirror(seeds, seed_count)) {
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
