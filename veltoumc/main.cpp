// The main flow of veltoumc: modes, package names, index fetch, mirror run.
#include "main.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cmdline.h"
#include "credentials.h"
#include "download_result.h"
#include "fetch.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "http.h"
#include "index.h"
#include "index_freshness.h"
#include "index_signature.h"
#include "inventory.h"
#include "lockfile.h"
#include "messages.h"
#include "nodump.h"
#include "numparse.h"
#include "offer.h"
#include "retry.h"
#include "settings.h"
#include "texts.h"
#include "tmpfiles.h"
#include "writers.h"

namespace {

enum { kExitOk = 0, kExitFailure = 1 };
enum { kMaxTargets = 1024 };  // the 1024th name is one too many
enum { kMaxRetries = 10, kMaxAgeDays = 3650 };

// The pause before the first further try of the index; it doubles after.
const int kFirstPauseMs = 1000;

// The names of the environment packages to mirror; names read from the
// "readfrom" file are owned here.
struct t_targets {
    char *names[kMaxTargets];
    char *owned[kMaxTargets];
    int count;
    int owned_count;
};

void free_targets(t_targets *t) {
    for (int i = 0; i < t->owned_count; i++)
        free(t->owned[i]);
    t->owned_count = 0;
}

// Append name to the list. Returns 0, or -1 (reported) when the list is full.
int add_target(t_targets *t, char *name) {
    t->names[t->count++] = name;
    if (t->count >= kMaxTargets) {
        print_error(kLevelError, TXT_TOO_MANY_TARGETS);
        return -1;
    }
    return 0;
}

// Append every line of the file at path. Returns 0, or -1 (reported).
int read_targets(t_targets *t, const char *path) {
    UniqueFile f(fopen_for_reading(path));
    if (!f.valid()) {
        print_error(kLevelError, TXT_CANNOT_OPEN_READFROM, path);
        return -1;
    }
    char line[1024];  // a longer line gives several names
    while (fgets(line, sizeof line, f.get())) {
        strip_crlf(line);
        size_t size = strlen(line) + 1;
        char *copy = static_cast<char *>(malloc(size));
        if (!copy) {
            print_error(kLevelError, TXT_NO_MEMORY_NAME, static_cast<int>(size));
            return -1;
        }
        memcpy(copy, line, size);
        t->owned[t->owned_count++] = copy;
        if (add_target(t, copy) != 0) return -1;
    }
    // A list cut short by a failing read would mirror fewer packages than
    // asked for: the same failure as a list that cannot be opened.
    if (ferror(f.get())) {
        print_error(kLevelError, TXT_CANNOT_OPEN_READFROM, path);
        return -1;
    }
    return 0;
}

// Fetch index_path from the server into the temporary file tmp (tmp_size
// bytes, made from name), trying again while the failure may pass and
// --retry allows. Returns the download's result, its cause in cause.
int get_index(const t_setup *s, const char *index_path, const char *name, char *tmp,
              size_t tmp_size, t_dl_cause *cause) {
    t_http_target target = {s->server_scheme, s->server, kMaxIndexBytes, &s->net, nullptr, nullptr};
    t_retry retry = retry_start(s->net.timeouts.deadline_ms, kFirstPauseMs);
    for (;;) {
        int r = http_get(&target, index_path, "", "", tmp, cause);
        int pause = download_transient(r, cause) ? retry_next_pause(&retry, s->retries) : -1;
        if (pause < 0) return r;
        print_error(kLevelWarning, TXT_INDEX_RETRYING, failure_text(cause, r),
                    (pause + 999) / 1000);
        retry_pause(&retry, pause);
        // A download that failed once its reply came removed the file: it
        // is made anew, exclusively, rather than by its name.
        if (access(tmp, F_OK) == 0) continue;
        tmp_untrack(tmp);
        UniqueFd fd(create_tmp_file(name, tmp, tmp_size));
        if (!fd.valid()) {
            cause_set(cause, kDownloadError, "cannot create temporary file '%s': %s", name,
                      strerror(errno));
            return kDownloadError;
        }
    }
}

// Fetch the server's index into a new temporary file and read it, and set
// the values of the index's variables in s; server_setting is the server
// setting as given, for the message naming a scheme this program does not
// speak. With package_keys the index's signature is checked too, and what
// it told goes to *trust. Returns 0, or -1 (reported) when it cannot be
// fetched or its signature is refused.
int fetch_index(t_setup *s, const char *server_setting, t_index_trust *trust) {
    if (s->server_scheme == kSchemeOther) {
        t_dl_cause cause;
        cause_set(&cause, kDownloadMalformedUrl, "unsupported scheme in '%s'", server_setting);
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_RESULT, failure_text(&cause, kDownloadMalformedUrl));
        return -1;
    }
    // The package URLs of the index go to the server the way it was reached.
    const char *scheme = s->server_scheme == kSchemeHttps ? "https://" : "http://";
    char index_path[1100];
    int n, m;
    if (s->server_path[0] == '\0' || strcmp(s->server_path, "/") == 0) {
        n = snprintf(index_path, sizeof index_path, "/upd_info/admin.ver");
        m = snprintf(s->current_path, sizeof s->current_path, "%s%s/upd_info/", scheme, s->server);
    } else {
        const char *slash = s->server_path[strlen(s->server_path) - 1] == '/' ? "" : "/";
        n = snprintf(index_path, sizeof index_path, "%s%sadmin.ver", s->server_path, slash);
        m = snprintf(s->current_path, sizeof s->current_path, "%s%s%s%s", scheme, s->server,
                     s->server_path, slash);
    }
    int d = snprintf(s->current_disk, sizeof s->current_disk, "%s%s/", scheme, s->server);
    // A cut location would send the package requests elsewhere: refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof index_path || m < 0 ||
        static_cast<size_t>(m) >= sizeof s->current_path || d < 0 ||
        static_cast<size_t>(d) >= sizeof s->current_disk) {
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_SERVER_TOO_LONG);
        return -1;
    }

    // Files of earlier runs that were killed go first, so they do not pile
    // up in the temporary directory.
    const char *tmpdir = tmp_directory();
    tmp_sweep_leftovers(tmpdir);
    char name[kTmpPathSize], tmp[kTmpPathSize];
    snprintf(name, sizeof name, TXT_TMP_INDEX, tmpdir, static_cast<int>(getpid()));
    UniqueFd fd(create_tmp_file(name, tmp, sizeof tmp));
    if (!fd.valid()) {
        int e = errno;
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_CANNOT_CREATE_TMP, name, strerror(e));
        return -1;
    }
    fd.reset();
    t_dl_cause cause;
    int r = get_index(s, index_path, name, tmp, sizeof tmp, &cause);
    if (r == kDownloadAuthFailed && !cause_named(&cause, r))
        cause_set(&cause, r, "the index is fetched without credentials");
    if (r != kDownloadOk) {
        tmp_remove(tmp);
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_RESULT, failure_text(&cause, r));
        return -1;
    }
    if (package_keys) {
        char url[sizeof trust->url];
        snprintf(url, sizeof url, "%s%s%s", scheme, s->server, index_path);
        t_http_target target = {s->server_scheme, s->server, kMaxIndexBytes, &s->net, nullptr, nullptr};
        if (check_index_signature(&target, index_path, url, tmp, package_keys,
                                  s->signed_index != 0, trust) != 0) {
            tmp_remove(tmp);
            return -1;
        }
    }
    // The index that cannot be read back is no offer: without it every
    // mirror would pass for up to date.
    if (parse_new_admin_ver(tmp) != 0) {
        int e = errno;
        tmp_remove(tmp);
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_CANNOT_READ_INDEX, tmp, strerror(e));
        return -1;
    }
    tmp_remove(tmp);
    print_message(TXT_REMOTE_OK);
    fflush(stdout);
    return 0;
}

void SayWaiting(const char *path, void *) {
    print_error(kLevelWarning, TXT_LOCK_WAITING, path);
}

// The mirror's lock, forgotten by the signal cleanup before it is released
// (a later signal must not remove the next run's lock file).
struct MirrorLock {
    t_lock_file lock;
    ~MirrorLock() { tmp_untrack(lock.path); }
};

// Take the lock file of the mirror directory dir into *held. A lock file
// that cannot be made (a read-only mirror, say) leaves the run to go on
// unlocked, as the scan and the moves then report what fails. Returns 0, or
// -1 after the error when the lock file is refused or stayed held too long.
int LockMirror(const char *dir, MirrorLock *held) {
    t_lock_file *lock = &held->lock;
    unsigned timeout = lock_timeout_seconds();
    int r = lock_file_take(dir, TXT_MIRROR_LOCK, timeout, SayWaiting, nullptr, lock);
    // A run ended by a signal removes its lock file with its other files.
    if (r == kLockTaken) tmp_track(lock->path);
    if (r == kLockRefused) {
        // Whoever planted it could write to the mirror: the place to mend.
        struct stat st;
        char who[kModeOwnerTextSize];
        if (stat(dir, &st) == 0 && others_may_write(&st)) {
            describe_mode_and_owner(&st, who, sizeof who);
            print_error(kLevelError, TXT_LOCK_REFUSED_OPEN_MIRROR, lock->path, dir, who);
        } else {
            print_error(kLevelError, TXT_LOCK_REFUSED, lock->path);
        }
    }
    if (r == kLockTimedOut) print_error(kLevelError, TXT_LOCK_TIMED_OUT, lock->path, timeout);
    return r == kLockRefused || r == kLockTimedOut ? -1 : 0;
}

// Everything after the index: scan the mirror directory update_directory
// (ending in "/"), select, and list or fetch as s says. Holds the mirror's
// lock from the scan to the end of the run, so a second run on the same
// mirror waits for this one. With package_keys the index, as trust
// describes it, must be no older than the newest the mirror accepted. A
// normal run ends by writing the mirror's index, also when nothing was
// downloaded, so that an index a failed or killed run left behind is
// mended. Returns 1 when anything failed: a package that could not be read,
// fetched or moved, or the index.
int run_mirror(const t_setup *s, const char *update_directory, t_targets *targets,
               const t_index_trust *trust) {
    print_message(TXT_CHECKING_LOCAL, update_directory);
    fflush(stdout);
    MirrorLock lock;
    if (LockMirror(update_directory, &lock) != 0) {
        print_message(TXT_LOCAL_FAILED);
        return kExitFailure;
    }
    int failed = 0;
    if (package_keys) {
        // Recorded only by a run that may change the mirror and holds it.
        bool record = lock.lock.fd >= 0 && !s->check;
        int fresh = check_index_freshness(update_directory, trust, record);
        if (fresh == kFreshRefused) {
            print_message(TXT_LOCAL_FAILED);
            return kExitFailure;
        }
        if (fresh == kFreshNotRecorded) failed++;
    }
    // What a killed run left while replacing a file; cleared only by a run
    // that may change the mirror and holds its lock.
    if (lock.lock.fd >= 0 && !s->check) remove_leftover_temps(update_directory);
    int unreadable = 0;
    int found = scan_local_nups(update_directory, &unreadable);
    if (found < 0) {
        print_message(TXT_LOCAL_FAILED);
        print_error(kLevelError, TXT_CANNOT_OPEN_DIR, update_directory);
        return kExitFailure;
    }
    if (lock.lock.fd < 0) print_error(kLevelWarning, TXT_CANNOT_LOCK_DIR, update_directory);
    print_message(TXT_LOCAL_OK, found);
    fflush(stdout);

    failed += unreadable;
    int marked = mark_needed_nups(targets->count, targets->names);
    // Partial downloads this run will not continue go, as the leftovers do.
    if (lock.lock.fd >= 0 && !s->check) sweep_partial_downloads(s, update_directory);
    if (marked == 0) {
        print_message(TXT_UP_TO_DATE);
    } else if (s->check) {
        print_message(TXT_NEED_DOWNLOAD, marked);
        list_marked_nups(s);
    } else {
        print_message(TXT_DOWNLOADING_N, marked);
        fflush(stdout);
        failed += download_marked_nups(s, update_directory);
    }
    if (!s->check && create_admin_ver(update_directory) != 0) failed++;
    return failed ? kExitFailure : kExitOk;
}

// Read the keys of --pubkey and let every package be checked against them.
// Returns 0, or -1 (reported) when the file holds no usable key.
int load_package_keys(const char *path) {
    static t_sig_keyring keys;
    char revoked[sizeof(t_setup::pubkey) + sizeof kSigRevokedFileName];
    int r = sig_load_keys(path, &keys);
    const char *failed = path;
    if (r == kSigOk && sig_revoked_file_name(path, revoked, sizeof revoked)) {
        r = sig_load_revoked(revoked, &keys);
        if (r != kSigOk && r != kSigAllKeysRevoked) failed = revoked;
    }
    if (r != kSigOk) {
        print_error(kLevelError, TXT_CANNOT_READ_KEYS, failed, sig_result_txt(r));
        return -1;
    }
    package_keys = &keys;
    return 0;
}

// The number text of option (empty: 0) into *value, from 0 to max. Returns
// 0, or -1 (reported) when it is no such number.
int read_count_option(const char *option, const char *text, int max, int *value) {
    int32_t v = 0;
    const char *end = nullptr;
    bool digits = text[0] >= '0' && text[0] <= '9';
    if (!text[0] || (digits && parse_int32(text, &v, &end) && *end == '\0' && v >= 0 && v <= max)) {
        *value = v;
        return 0;
    }
    print_error(kLevelError, TXT_BAD_NUMBER, option, max, text);
    return -1;
}

// Tell what the server's index offers: into the --offer file, and in a
// warning when it is older than --max-age. Returns 1 when the file could not
// be written, else 0.
int tell_offer(const t_setup *s) {
    long long now = static_cast<long long>(time(nullptr));
    if (s->max_age_days > 0) warn_old_offer(s->max_age_days, now);
    return s->offer[0] && write_offer(s->offer) != 0 ? 1 : 0;
}

// The run after the defaults went into s: options, credentials, package
// names, the index, then the mode's work. Returns the exit status.
int main_flow(int argc, char **argv, char *is_param, t_setup *s, t_targets *targets) {
    // A mistyped option would make the run do something else than asked:
    // the run ends with its message, before anything is read or fetched.
    // The help switch, once the parser has seen it, still shows the usage
    // whatever follows it: nothing is run then.
    int parsed = parse_cmdline(argc, argv, is_param, s);
    if (s->help) {
        fputs(TXT_USAGE, stdout);
        return kExitOk;
    }
    if (parsed != argc) return kExitFailure;
    if (read_count_option("--retry", s->retry, kMaxRetries, &s->retries) != 0 ||
        read_count_option("--max-age", s->max_age, kMaxAgeDays, &s->max_age_days) != 0)
        return kExitFailure;

    // The server setting as given, split into host and path.
    char server[sizeof s->server];
    strcpymax(server, s->server, sizeof server);
    s->server_scheme = static_cast<char>(server_scheme(server));
    get_server_from_url(server, s->server, sizeof s->server);
    get_path_from_url(server, s->server_path, sizeof s->server_path);

    t_credentials *login = &s->login;
    if (!login->user[0] || !login->password[0]) parse_netrc(s->server, login);
    if (s->authfile[0] && read_auth_file(s->authfile, login) != 0) return kExitFailure;
    if (s->query || s->quiet) set_quiet(1);
    if (s->pubkey[0] && load_package_keys(s->pubkey) != 0) return kExitFailure;
    if (s->signed_index && !package_keys) {
        print_error(kLevelError, TXT_SIGNED_INDEX_NO_KEY);
        return kExitFailure;
    }

    const char *mirror = nullptr;
    for (int i = 0; i < argc; i++) {
        if (!is_param[i]) continue;
        if (!mirror)
            mirror = argv[i];
        else if (add_target(targets, argv[i]) != 0)
            return kExitFailure;
    }
    if (s->readfrom[0] && read_targets(targets, s->readfrom) != 0) return kExitFailure;
    for (int i = 0; i < targets->count; i++)
        printf(TXT_TARGET_LINE, targets->names[i]);

    char update_directory[1024] = "";  // the mirror directory, ends in "/"
    if (!s->query) {
        if (!mirror) {
            print_error(kLevelError, TXT_NO_DIRECTORY);
            return kExitFailure;
        }
        // Room is kept for the "/" that is appended; a longer name is refused.
        if (strlen(mirror) + 1 >= sizeof update_directory) {
            print_error(kLevelError, TXT_DIRECTORY_TOO_LONG);
            return kExitFailure;
        }
        strcpymax(update_directory, mirror, sizeof update_directory);
        append_trailing_slash(update_directory);
    }

    print_message(TXT_CHECKING_REMOTE, s->server);
    fflush(stdout);
    t_index_trust trust = {};
    if (fetch_index(s, server, &trust) != 0) return kExitFailure;
    int offer_failed = tell_offer(s);
    if (s->query) {
        list_web_nups(s->verbose);
        return offer_failed ? kExitFailure : kExitOk;
    }
    int status = run_mirror(s, update_directory, targets, &trust);
    return offer_failed ? kExitFailure : status;
}

}  // namespace

int veltoumc_main(int argc, char **argv) {
    // The run holds a password (on its command line, from the auth file or
    // .netrc): no core file or other process of the user may read it.
    keep_memory_private();
    // The run's settings: passed down from here, never held in a global.
    t_setup settings;
    set_default_setup(&settings);
    // The addresses that answered: later downloads of the run try them first.
    t_addr_memo addresses;
    addr_memo_init(&addresses);
    settings.net.addresses = &addresses;
    tmp_cleanup_on_signals();
    char *is_param = static_cast<char *>(calloc(argc > 0 ? argc : 1, 1));
    if (!is_param) {
        print_error(kLevelFatal, TXT_NO_MEMORY_MARKS, argc);
        return kExitFailure;
    }
    static t_targets targets;
    int status = main_flow(argc, argv, is_param, &settings, &targets);
    free_targets(&targets);
    free(is_param);
    fflush(stdout);
    return status;
}
