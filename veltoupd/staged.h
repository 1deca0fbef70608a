// The staged environment upgrade: the new program files wait in the work
// directory ("new.N") until every one of them is there and checked, and a
// journal names them with the size and CRC-32 of each; then each is renamed
// into place, its original kept ("old.N") until the last rename succeeded
// and put back if one fails. A run killed or failing while the journal is
// there leaves it to the next run, which installs the new files only when
// the journal proves every one of them whole, and otherwise puts back what
// the originals kept. Uses the directory walk, the return values, the
// messages and common/.
#ifndef VELTO_VELTOUPD_STAGED_H
#define VELTO_VELTOUPD_STAGED_H

#include <stdint.h>

#include <string>
#include <vector>

// Name of the journal in the work directory.
extern const char kJournalName[];

// One file of a staged upgrade.
struct t_staged_file {
    std::string name;           // below the installation
    uint32_t size = 0;          // of the new file, as flushed
    uint32_t crc = 0;           // CRC-32 of its bytes
    bool had_original = false;  // a file lay under the name when it was staged
    bool measured = false;      // size and crc are known (not so in old journals)
};

// The files of one staged upgrade.
struct t_staged {
    int work_fd = -1;  // the work directory, not owned
    int inst_fd = -1;  // the installation directory, not owned
    std::vector<t_staged_file> files;
};

// What CompleteStaged found and did.
enum {
    kStagedNone = 0,       // no journal
    kStagedInstalled = 1,  // the new files are in place
    kStagedRestored = 2,   // the originals are back, the upgrade is to be made again
};

// Create the work file for the next entry, name, below the installation:
// its directories must be reachable without a link, and what lies under
// the name must be a regular file (whose mode and, for root, owner the new
// file takes) or nothing. Returns the descriptor to write the entry to, or
// -1 (102: the entry cannot be installed).
int StageFile(t_staged *s, const char *name);

// Flush the last staged file once written, take its size and CRC-32 from
// what it holds, and close it. Returns 0, or -1 (also for a file of 4 GiB
// or more).
int FinishStagedFile(t_staged *s, int fd);

// Write the journal (app_build, and each file's name, size, CRC-32 and
// whether it replaces one) durably. Returns 0 or 102.
int WriteJournal(const t_staged *s, uint32_t app_build);

// Rename every staged file into place, each replaced original kept in the
// work directory, each rename made durable, then remove the journal
// durably. On a failed rename every file renamed so far is put back (a new
// name removed), and the journal is removed only once all are. Returns 0,
// or 107: after a failed rename (the journal is left when a file could not
// be put back), or when the journal could not be removed (every new file is
// in place, and the journal completes the upgrade in the next run).
int CommitStaged(const t_staged *s);

// Finish the upgrade whose journal lies in the work directory work_name
// below the installation open on inst_fd (shown: that directory's path,
// ending in a separator, for messages). When every file the journal names
// is whole, as the staged file or already in its place, the rest are
// renamed in (*outcome kStagedInstalled, *app_build the journal's);
// otherwise every original kept is put back and every new file that
// replaced none is removed (kStagedRestored). The journal is then removed.
// Returns 0 (with *outcome kStagedNone when there is no journal), or 107
// after naming a journal that cannot be read or is not one of ours, or when
// a rename or the journal's removal failed (the journal stays for the next
// run).
int CompleteStaged(int inst_fd, const char *work_name, const char *shown, int *outcome,
                   uint32_t *app_build);

#endif
