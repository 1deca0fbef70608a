#include "staged.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirwalk.h"
#include "fileutil.h"
#include "numparse.h"
#include "retvals.h"

const char kJournalName[] = "journal";

namespace {

const char kJournalTemp[] = "journal.new";
const char kJournalHead[] = "velto staged upgrade\n";
// A journal longer than this was not written by us.
const size_t kJournalMax = 4u << 20;

void WorkName(char *buf, size_t size, const char *kind, size_t i) {
    snprintf(buf, size, "%s.%zu", kind, i);
}

// Rename work file `from` over name below the installation, durably.
int RenameInto(const t_staged *s, const char *from, const std::string &name) {
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(s->inst_fd, name.c_str(), &base));
    if (!parent.valid()) return -1;
    if (renameat(s->work_fd, from, parent.get(), base) != 0) return -1;
    return fsync(parent.get());
}

// Put entry i's original back, or remove its name when it had none.
void PutBack(const t_staged *s, size_t i, bool had_original) {
    char old[32];
    WorkName(old, sizeof old, "old", i);
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(s->inst_fd, s->names[i].c_str(), &base));
    if (!parent.valid()) return;
    if (had_original)
        renameat(s->work_fd, old, parent.get(), base);
    else
        unlinkat(parent.get(), base, 0);
    fsync(parent.get());
}

// Parse a journal text into *s's names and *app_build. Returns 0 or -1.
int ParseJournal(char *text, t_staged *s, uint32_t *app_build) {
    size_t head = strlen(kJournalHead);
    if (strncmp(text, kJournalHead, head) != 0) return -1;
    char *p = text + head;
    const char *end = nullptr;
    if (strncmp(p, "app_build=", 10) != 0 || !parse_number32(p + 10, app_build, &end) ||
        *end != '\n')
        return -1;
    p = const_cast<char *>(end) + 1;
    uint32_t count = 0;
    if (strncmp(p, "count=", 6) != 0 || !parse_number32(p + 6, &count, &end) || *end != '\n')
        return -1;
    p = const_cast<char *>(end) + 1;
    while (*p) {
        char *nl = strchr(p, '\n');
        if (!nl) return -1;  // the last line is cut: not our journal
        s->names.emplace_back(p, static_cast<size_t>(nl - p));
        p = nl + 1;
    }
    return s->names.size() == count ? 0 : -1;
}

}  // namespace

int StageFile(t_staged *s, const char *name) {
    // A line end in a name could not be written to the journal.
    if (strchr(name, '\n') || strchr(name, '\r')) return -1;
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(s->inst_fd, name, &base));
    if (!parent.valid()) return -1;
    struct stat st;
    bool have_old = fstatat(parent.get(), base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_old && errno != ENOENT) return -1;
    // A link, a directory or a FIFO under the name is not replaced.
    if (have_old && !S_ISREG(st.st_mode)) return -1;

    char work[32];
    WorkName(work, sizeof work, "new", s->names.size());
    UniqueFd fd(create_file_at(s->work_fd, work, 0600));
    if (!fd.valid()) return -1;
    // The new file takes the place of the old one as it was: a program
    // stays executable, a file of another owner keeps that owner.
    mode_t mode = have_old ? (st.st_mode & 07777) : 0644;
    if (have_old && geteuid() == 0 && fchown(fd.get(), st.st_uid, st.st_gid) != 0) return -1;
    if (fchmod(fd.get(), mode) != 0) return -1;
    s->names.emplace_back(name);
    return fd.release();
}

int FinishStagedFile(int fd) {
    UniqueFd f(fd);
    if (fsync(f.get()) != 0) return -1;
    return f.reset();
}

int WriteJournal(const t_staged *s, uint32_t app_build) {
    std::string text = kJournalHead;
    char line[64];
    snprintf(line, sizeof line, "app_build=%u\ncount=%zu\n", app_build, s->names.size());
    text += line;
    for (const std::string &n : s->names)
        text += n + "\n";
    UniqueFd fd(create_file_at(s->work_fd, kJournalTemp, 0600));
    if (!fd.valid() || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
        fd.reset() != 0 || renameat(s->work_fd, kJournalTemp, s->work_fd, kJournalName) != 0 ||
        fsync(s->work_fd) != 0)
        return kRetSaveError;
    return 0;
}

int CommitStaged(const t_staged *s) {
    std::vector<bool> had(s->names.size(), false);
    size_t done = 0;  // entries renamed into place
    bool failed = false;
    for (size_t i = 0; i < s->names.size() && !failed; i++) {
        char old[32], fresh[32];
        WorkName(old, sizeof old, "old", i);
        WorkName(fresh, sizeof fresh, "new", i);
        const char *base = nullptr;
        UniqueFd parent(open_parent_at(s->inst_fd, s->names[i].c_str(), &base));
        // The original stays reachable under its old name until the new
        // file has taken it, through a second link in the work directory.
        int linked = parent.valid() ? linkat(parent.get(), base, s->work_fd, old, 0) : -1;
        if (linked != 0 && (!parent.valid() || errno != ENOENT)) {
            failed = true;
            break;
        }
        had[i] = linked == 0;
        parent.reset();
        if (RenameInto(s, fresh, s->names[i]) != 0) {
            // A rename that happened but cannot be made durable is put back too.
            struct stat st;
            if (fstatat(s->work_fd, fresh, &st, AT_SYMLINK_NOFOLLOW) != 0) done = i + 1;
            failed = true;
            break;
        }
        done = i + 1;
    }
    if (!failed) return 0;
    // The journal goes first: a run killed while putting back must not
    // complete the upgrade half over the originals.
    unlinkat(s->work_fd, kJournalName, 0);
    fsync(s->work_fd);
    for (size_t i = done; i-- > 0;)
        PutBack(s, i, had[i]);
    return kRetReplaceFailed;
}

int CompleteStaged(int inst_fd, const char *work_name, int *found, uint32_t *app_build) {
    *found = 0;
    UniqueFd work(openat(inst_fd, work_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!work.valid()) return 0;
    struct stat st;
    // Only a work directory this user made holds a journal to act on.
    if (fstat(work.get(), &st) != 0 || st.st_uid != geteuid()) return 0;
    UniqueFd jfd(openat(work.get(), kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!jfd.valid()) return errno == ENOENT ? 0 : kRetReplaceFailed;
    if (fstat(jfd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        static_cast<size_t>(st.st_size) > kJournalMax)
        return kRetReplaceFailed;
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t got = read_full(jfd.get(), &text[0], static_cast<size_t>(st.st_size));
    if (got != st.st_size) return kRetReplaceFailed;
    t_staged s;
    s.work_fd = work.get();
    s.inst_fd = inst_fd;
    if (ParseJournal(&text[0], &s, app_build) != 0) return kRetReplaceFailed;
    for (size_t i = 0; i < s.names.size(); i++) {
        char fresh[32];
        WorkName(fresh, sizeof fresh, "new", i);
        if (fstatat(work.get(), fresh, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // renamed before the kill
            return kRetReplaceFailed;
        }
        if (RenameInto(&s, fresh, s.names[i]) != 0) return kRetReplaceFailed;
    }
    *found = 1;
    return 0;
}
