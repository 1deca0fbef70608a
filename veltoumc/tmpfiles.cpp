#include "tmpfiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "helpfunc.h"

namespace {

// One slot per file a run holds at once: the index, the two modules, the
// environment packages and their signatures. The table starts small and
// doubles when full; the signal handler only ever sees a whole table, since
// the swap happens with the signals it handles blocked.
enum { kFirstSlots = 48, kSlotPath = 1024 };

struct t_slot {
    char path[kSlotPath];
    volatile sig_atomic_t used;  // set only after path is complete
};
t_slot first_slots[kFirstSlots];
t_slot *volatile slots = first_slots;
volatile size_t slot_count = kFirstSlots;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const char kPrefix[] = "veltoumc";

// Only async-signal-safe calls: unlink, and the signal raised again under
// its default action (the handler was installed with SA_RESETHAND).
void on_signal(int sig) {
    int saved = errno;
    for (size_t i = 0; i < slot_count; i++)
        if (slots[i].used) unlink(slots[i].path);
    errno = saved;
    raise(sig);
}

// Does text at p begin with lit? Stores the position after it in *end.
bool take(const char *p, const char *lit, const char **end) {
    size_t n = strlen(lit);
    if (strncmp(p, lit, n) != 0) return false;
    *end = p + n;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The position after a ".XXXXXX" suffix of mkostemp() at p, or p.
const char *skip_unique_suffix(const char *p) {
    if (p[0] != '.') return p;
    for (int i = 1; i <= 6; i++)
        if (!(is_digit(p[i]) || (p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z')))
            return p;
    return p[7] == 0 || p[7] == '.' ? p + 7 : p;
}

bool process_alive(long pid) {
    if (pid == static_cast<long>(getpid())) return true;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

const char *tmp_directory(void) {
    static char dir[kSlotPath - 64];
    const char *env = getenv("TMPDIR");
    if (!env || !*env || strlen(env) >= sizeof dir) env = "/tmp";
    strcpymax(dir, env, static_cast<int>(sizeof dir));
    size_t n = strlen(dir);
    while (n > 0 && dir[n - 1] == '/')
        dir[--n] = 0;
    return dir;
}

namespace {

// Double the slot table. Returns false when no memory could be had (the
// table is then as it was).
bool grow_slots(void) {
    size_t count = slot_count * 2;
    t_slot *bigger = static_cast<t_slot *>(calloc(count, sizeof(t_slot)));
    if (!bigger) return false;
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kSignals)
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    t_slot *was = slots;
    memcpy(bigger, was, slot_count * sizeof(t_slot));
    slots = bigger;
    slot_count = count;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (was != first_slots) free(was);
    return true;
}

}  // namespace

int tmp_track(const char *path) {
    if (strlen(path) >= kSlotPath) return -1;
    for (;;) {
        for (size_t i = 0; i < slot_count; i++) {
            t_slot &s = slots[i];
            if (s.used) continue;
            strcpymax(s.path, path, kSlotPath);
            s.used = 1;
            return 0;
        }
        if (!grow_slots()) return -1;
    }
}

void tmp_untrack(const char *path) {
    for (size_t i = 0; i < slot_count; i++)
        if (slots[i].used && strcmp(slots[i].path, path) == 0) slots[i].used = 0;
}

int tmp_remove(const char *path) {
    int r = unlink(path);
    tmp_untrack(path);
    return r;
}

void tmp_cleanup_on_signals(void) {
    for (int sig : kSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals)
            sigaddset(&sa.sa_mask, other);  // one cleanup at a time
        sigaction(sig, &sa, nullptr);
    }
}

long tmp_name_pid(const char *name) {
    const char *p = nullptr;
    if (!take(name, kPrefix, &p) || !is_digit(*p)) return -1;
    long pid = 0;
    for (; is_digit(*p); p++) {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX) return -1;
    }
    const char *q = nullptr;
    if (take(p, "_nup", &q)) {
        // Three digits, more for a package numbered from 1000 on.
        if (!is_digit(q[0]) || !is_digit(q[1]) || !is_digit(q[2])) return -1;
        for (p = q + 3; is_digit(*p); p++) {
        }
    } else if (take(p, "_base", &q) || take(p, "_inc", &q)) {
        p = q;
    }
    if (!take(p, ".tmp", &p)) return -1;
    // Then, in this order and each at most once: the unique form taken when
    // the plain name was already there, the signature's ".minisig", and
    // the signature's own unique form.
    p = skip_unique_suffix(p);
    take(p, ".minisig", &p);
    p = skip_unique_suffix(p);
    return *p == 0 ? pid : -1;
}

int tmp_sweep_leftovers(const char *dir) {
    int dfd = open(*dir ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    UniqueDir guard(d);
    int removed = 0;
    uid_t me = geteuid();
    while (struct dirent *e = readdir(d)) {
        long pid = tmp_name_pid(e->d_name);
        if (pid <= 0) continue;
        struct stat st;
        // Another user's file, a link or anything but a plain file is never
        // touched, nor the file of a run still alive.
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me || process_alive(pid))
            continue;
        if (unlinkat(dfd, e->d_name, 0) == 0) removed++;
    }
    return removed;
}
