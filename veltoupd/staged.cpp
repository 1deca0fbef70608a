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
#include "nupformat.h"
#include "report.h"
#include "retvals.h"

const char kJournalName[] = "journal";

namespace {

const char kJournalTemp[] = "journal.new";
// The journal of this version, with each file's size, CRC-32 and whether it
// replaces one; and the first version's, which named the files only. Its
// new files were flushed before it was written, so one that is there is
// whole, but one that is gone cannot be told from one put back.
const char kJournalHead[] = "velto staged upgrade 2\n";
const char kJournalHeadV1[] = "velto staged upgrade\n";
// A journal longer than this was not written by us.
const size_t kJournalMax = 4u << 20;
// Block in which staged and live files are read for their CRC-32.
const size_t kMeasureBlock = 65536;

void WorkName(char *buf, size_t size, const char *kind, size_t i) {
    snprintf(buf, size, "%s.%zu", kind, i);
}

// The size and CRC-32 of the regular file open on fd, read to its end.
// Returns 0, or -1 (also for a file of 4 GiB or more).
int MeasureFile(int fd, uint32_t *size, uint32_t *crc) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(UINT32_MAX))
        return -1;
    HeapBuffer buf(kMeasureBlock);
    size_t done = 0;
    *size = static_cast<uint32_t>(st.st_size);
    *crc = 0;
    if (!buf.valid() ||
        stream_payload(fd, 0, *size, buf.get(), kMeasureBlock, crc, -1, &done) != kStreamOk)
        return -1;
    return done == *size ? 0 : -1;
}

// Whether the file open on fd holds f's bytes.
bool HoldsBytes(int fd, const t_staged_file &f) {
    uint32_t size = 0, crc = 0;
    return MeasureFile(fd, &size, &crc) == 0 && size == f.size && crc == f.crc;
}

// Whether name below the directory open on top, never reached through a
// link, is a regular file with f's bytes.
bool IsWholeNewFile(int top, const char *name, const t_staged_file &f) {
    if (!f.measured) return false;
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(top, name, &base));
    if (!parent.valid()) return false;
    UniqueFd fd(openat(parent.get(), base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() && HoldsBytes(fd.get(), f);
}

// Rename work file `from` over name below the installation, durably.
int RenameInto(const t_staged *s, const char *from, const std::string &name) {
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(s->inst_fd, name.c_str(), &base));
    if (!parent.valid()) return -1;
    if (renameat(s->work_fd, from, parent.get(), base) != 0) return -1;
    return fsync(parent.get());
}

// Remove entry i's new file from its place below the installation, durably.
int RemoveNewFile(const t_staged *s, size_t i) {
    const char *base = nullptr;
    UniqueFd parent(open_parent_at(s->inst_fd, s->files[i].name.c_str(), &base));
    if (!parent.valid()) return -1;
    if (unlinkat(parent.get(), base, 0) != 0) return -1;
    return fsync(parent.get());
}

// Put entry i's original back, or remove its name when it had none.
// Returns 0 or -1.
int PutBack(const t_staged *s, size_t i, bool had_original) {
    char old[32];
    WorkName(old, sizeof old, "old", i);
    return had_original ? RenameInto(s, old, s->files[i].name) : RemoveNewFile(s, i);
}

// Remove the journal and make that durable. Returns 0 or -1.
int RemoveJournal(int work_fd) {
    if (unlinkat(work_fd, kJournalName, 0) != 0) return -1;
    return fsync(work_fd);
}

// Read "SIZE CRC HAD NAME\n" at p into f. Returns the next line, or null.
char *ParseFileLine(char *p, t_staged_file *f) {
    const char *end = nullptr;
    if (!parse_number32(p, &f->size, &end) || *end != ' ' ||
        !parse_number32(end + 1, &f->crc, &end) || *end != ' ' ||
        (end[1] != '0' && end[1] != '1') || end[2] != ' ')
        return nullptr;
    f->had_original = end[1] == '1';
    f->measured = true;
    const char *name = end + 3;
    const char *nl = strchr(name, '\n');
    if (!nl || nl == name) return nullptr;
    f->name.assign(name, static_cast<size_t>(nl - name));
    return const_cast<char *>(nl) + 1;
}

// Parse a journal text (either version) into *s's files and *app_build.
// Returns 0 or -1.
int ParseJournal(char *text, t_staged *s, uint32_t *app_build) {
    bool v1 = strncmp(text, kJournalHeadV1, strlen(kJournalHeadV1)) == 0;
    if (!v1 && strncmp(text, kJournalHead, strlen(kJournalHead)) != 0) return -1;
    char *p = text + (v1 ? strlen(kJournalHeadV1) : strlen(kJournalHead));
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
        t_staged_file f;
        if (v1) {
            char *nl = strchr(p, '\n');
            if (!nl) return -1;  // the last line is cut: not our journal
            f.name.assign(p, static_cast<size_t>(nl - p));
            p = nl + 1;
        } else if (!(p = ParseFileLine(p, &f))) {
            return -1;
        }
        s->files.push_back(f);
    }
    return s->files.size() == count ? 0 : -1;
}

// What ReadJournal found.
enum { kJournalRead = 0, kJournalAbsent = 1, kJournalFailed = -1, kJournalForeign = -2 };

// Read the journal of the work directory open on work_fd into *s. Returns
// a kJournal* value (kJournalFailed with errno set).
int ReadJournal(int work_fd, t_staged *s, uint32_t *app_build) {
    UniqueFd jfd(openat(work_fd, kJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!jfd.valid()) return errno == ENOENT ? kJournalAbsent : kJournalFailed;
    struct stat st;
    if (fstat(jfd.get(), &st) != 0) return kJournalFailed;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        static_cast<size_t>(st.st_size) > kJournalMax)
        return kJournalForeign;
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t got = read_full(jfd.get(), &text[0], static_cast<size_t>(st.st_size));
    if (got < 0) return kJournalFailed;
    if (got != st.st_size || strlen(text.c_str()) != text.size() - 1 ||
        ParseJournal(&text[0], s, app_build) != 0)
        return kJournalForeign;
    return kJournalRead;
}

// Whether work file kind.i is there: 1, 0 when it is not, -1 when that
// cannot be told. Its name goes to buf (size bytes).
int WorkFileThere(const t_staged &s, const char *kind, size_t i, char *buf, size_t size) {
    WorkName(buf, size, kind, i);
    struct stat st;
    if (fstatat(s.work_fd, buf, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

// Whether the journal proves the new files whole: each one is there as its
// staged file, or already in its place. A first-version journal proves it
// only with every staged file there.
bool NewFilesProven(const t_staged &s) {
    for (size_t i = 0; i < s.files.size(); i++) {
        const t_staged_file &f = s.files[i];
        char fresh[32];
        int there = WorkFileThere(s, "new", i, fresh, sizeof fresh);
        if (there == 1 && (!f.measured || IsWholeNewFile(s.work_fd, fresh, f))) continue;
        if (there != 0 || !IsWholeNewFile(s.inst_fd, f.name.c_str(), f)) return false;
    }
    return true;
}

// Rename in every staged file still waiting. Returns 0 or -1.
int InstallRest(const t_staged &s) {
    for (size_t i = 0; i < s.files.size(); i++) {
        char fresh[32];
        int there = WorkFileThere(s, "new", i, fresh, sizeof fresh);
        if (there < 0 || (there == 1 && RenameInto(&s, fresh, s.files[i].name) != 0)) return -1;
    }
    return 0;
}

// Put back every original the work directory still keeps, and remove each
// new file that replaced none. All are tried. Returns 0 or -1.
int RestoreOriginals(const t_staged &s) {
    int r = 0;
    for (size_t i = 0; i < s.files.size(); i++) {
        const t_staged_file &f = s.files[i];
        char old[32];
        int there = WorkFileThere(s, "old", i, old, sizeof old);
        if (there == 1) {
            if (RenameInto(&s, old, f.name) != 0) r = -1;
        } else if (there < 0) {
            r = -1;
        } else if (!f.had_original && IsWholeNewFile(s.inst_fd, f.name.c_str(), f)) {
            if (RemoveNewFile(&s, i) != 0) r = -1;
        }
    }
    return r;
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
    WorkName(work, sizeof work, "new", s->files.size());
    UniqueFd fd(create_file_at(s->work_fd, work, 0600));
    if (!fd.valid()) return -1;
    // The new file takes the place of the old one as it was: a program
    // stays executable, a file of another owner keeps that owner.
    mode_t mode = have_old ? (st.st_mode & 07777) : 0644;
    if (have_old && geteuid() == 0 && fchown(fd.get(), st.st_uid, st.st_gid) != 0) return -1;
    if (fchmod(fd.get(), mode) != 0) return -1;
    t_staged_file f;
    f.name = name;
    f.had_original = have_old;
    s->files.push_back(f);
    return fd.release();
}

int FinishStagedFile(t_staged *s, int fd) {
    UniqueFd f(fd);
    if (fsync(f.get()) != 0 || f.reset() != 0 || s->files.empty()) return -1;
    // Measured from what was flushed, so that the journal vouches for the
    // bytes a later run finds, whatever wrote them.
    char work[32];
    WorkName(work, sizeof work, "new", s->files.size() - 1);
    UniqueFd in(openat(s->work_fd, work, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    t_staged_file &last = s->files.back();
    if (!in.valid() || MeasureFile(in.get(), &last.size, &last.crc) != 0) return -1;
    last.measured = true;
    return 0;
}

int WriteJournal(const t_staged *s, uint32_t app_build) {
    std::string text = kJournalHead;
    char line[80];
    snprintf(line, sizeof line, "app_build=%u\ncount=%zu\n", app_build, s->files.size());
    text += line;
    for (const t_staged_file &f : s->files) {
        snprintf(line, sizeof line, "%u %u %d ", f.size, f.crc, f.had_original ? 1 : 0);
        text += line + f.name + "\n";
    }
    UniqueFd fd(create_file_at(s->work_fd, kJournalTemp, 0600));
    if (!fd.valid() || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
        fd.reset() != 0 || renameat(s->work_fd, kJournalTemp, s->work_fd, kJournalName) != 0 ||
        fsync(s->work_fd) != 0)
        return kRetSaveError;
    return 0;
}

int CommitStaged(const t_staged *s) {
    std::vector<bool> had(s->files.size(), false);
    size_t done = 0;  // entries renamed into place
    bool failed = false;
    for (size_t i = 0; i < s->files.size() && !failed; i++) {
        char old[32], fresh[32];
        WorkName(old, sizeof old, "old", i);
        WorkName(fresh, sizeof fresh, "new", i);
        const char *base = nullptr;
        UniqueFd parent(open_parent_at(s->inst_fd, s->files[i].name.c_str(), &base));
        // The original stays reachable under its old name until the new
        // file has taken it, through a second link in the work directory.
        int linked = parent.valid() ? linkat(parent.get(), base, s->work_fd, old, 0) : -1;
        if (linked != 0 && (!parent.valid() || errno != ENOENT)) {
            failed = true;
            break;
        }
        had[i] = linked == 0;
        parent.reset();
        if (RenameInto(s, fresh, s->files[i].name) != 0) {
            // A rename that happened but cannot be made durable is put back too.
            struct stat st;
            if (fstatat(s->work_fd, fresh, &st, AT_SYMLINK_NOFOLLOW) != 0) done = i + 1;
            failed = true;
            break;
        }
        done = i + 1;
    }
    if (!failed) return RemoveJournal(s->work_fd) == 0 ? 0 : kRetReplaceFailed;
    bool restored = true;
    for (size_t i = done; i-- > 0;)
        if (PutBack(s, i, had[i]) != 0) restored = false;
    // Until every original is back, the journal is what lets the next run
    // finish putting them back.
    if (restored) RemoveJournal(s->work_fd);
    return kRetReplaceFailed;
}

int CompleteStaged(int inst_fd, const char *work_name, const char *shown, int *outcome,
                   uint32_t *app_build) {
    *outcome = kStagedNone;
    UniqueFd work(openat(inst_fd, work_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!work.valid()) return 0;
    struct stat st;
    // Only a work directory this user made holds a journal to act on.
    if (fstat(work.get(), &st) != 0 || st.st_uid != geteuid()) return 0;
    t_staged s;
    s.work_fd = work.get();
    s.inst_fd = inst_fd;
    int read = ReadJournal(work.get(), &s, app_build);
    if (read == kJournalAbsent) return 0;
    if (read != kJournalRead) {
        // Nothing can be proven from it, nor put back: it waits for the
        // operator, or for a read that succeeds.
        char path[1100];
        snprintf(path, sizeof path, "%s%s", shown, kJournalName);
        if (read == kJournalFailed)
            ReportPathError(path);
        else
            Report(kMsgJournalForeign, path);
        return kRetReplaceFailed;
    }
    bool install = NewFilesProven(s);
    if ((install ? InstallRest(s) : RestoreOriginals(s)) != 0 || RemoveJournal(work.get()) != 0)
        return kRetReplaceFailed;
    *outcome = install ? kStagedInstalled : kStagedRestored;
    return 0;
}
