// The staged environment upgrade: the new program files wait in the work
// directory ("new.N") until every one of them is there and checked, and a
// journal names them; then each is renamed into place, its original kept
// ("old.N") until the last rename succeeded and put back if one fails. A
// run killed during the renames leaves the journal, and the next run
// completes the upgrade from it. Uses the directory walk, the return values
// and common/.
#ifndef VELTO_VELTOUPD_STAGED_H
#define VELTO_VELTOUPD_STAGED_H

#include <stdint.h>

#include <string>
#include <vector>

// Name of the journal in the work directory.
extern const char kJournalName[];

// The files of one staged upgrade.
struct t_staged {
    int work_fd = -1;                // the work directory, not owned
    int inst_fd = -1;                // the installation directory, not owned
    std::vector<std::string> names;  // entry N's name below the installation
};

// Create the work file for the next entry, name, below the installation:
// its directories must be reachable without a link, and what lies under
// the name must be a regular file (whose mode and, for root, owner the new
// file takes) or nothing. Returns the descriptor to write the entry to, or
// -1 (102: the entry cannot be installed).
int StageFile(t_staged *s, const char *name);

// Flush and close a staged file once written. Returns 0 or -1.
int FinishStagedFile(int fd);

// Write the journal (app_build and the names) durably: from here on the
// upgrade is complete in the next run even if this one is killed. Returns
// 0 or 102.
int WriteJournal(const t_staged *s, uint32_t app_build);

// Rename every staged file into place, each replaced original kept in the
// work directory, each rename made durable. On a failure the journal is
// removed and every file renamed so far is put back (a new name removed).
// Returns 0, or 107 after the rollback.
int CommitStaged(const t_staged *s);

// Complete the upgrade whose journal lies in the work directory work_name
// below the installation open on inst_fd: rename the staged files still
// there into place. Returns 0 with *found 0 when there is no journal, 0
// with *found 1 and *app_build set when the upgrade was completed, or 107
// (the journal and the files are left for the next run).
int CompleteStaged(int inst_fd, const char *work_name, int *found, uint32_t *app_build);

#endif
