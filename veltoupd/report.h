// What veltoupd says on standard error: the texts of its warnings and the
// one routine that prints them, so that cron mails what went wrong while
// standard output keeps its exact form. Uses nothing.
#ifndef VELTO_VELTOUPD_REPORT_H
#define VELTO_VELTOUPD_REPORT_H

// The texts, each printed as one line (Report adds the line end).
const char kMsgUnknownOption[] = "unknown option '%s'";  // the argument
const char kMsgPathReason[] = "%s: %s";                  // a path, strerror's reason
const char kMsgNotRegular[] = "%s: not a regular file";
const char kMsgLockWaiting[] = "waiting for %s: another update run holds it";
const char kMsgLockTimedOut[] = "%s: still held after %u seconds, giving up";
const char kMsgLockRefused[] = "%s: not a regular file of this user, refused";
const char kMsgDirWritable[] = "%s: writable by group or others, not updated";
const char kMsgDirForeignOwner[] = "%s: owned by another user, not updated";
// An incremental update the mirror cannot install: its version, the base
// module build it needs, and the mirror's base module build or the
// installed build.
const char kMsgIncWrongBase[] =
    "mirror: incremental update %s needs base module build %u, the mirror holds %u";
const char kMsgIncNoBase[] =
    "mirror: incremental update %s needs base module build %u, the mirror holds none";
const char kMsgIncBaseTooOld[] =
    "mirror: incremental update %s needs base module build %u, below the installed build %u";
// A mirror directory or package others may write to: its path, its mode and
// owner (describe_mode_and_owner).
const char kMsgMirrorWritable[] =
    "%s: others may write to it (%s) and no signature is checked, not updated";
const char kMsgMirrorWritableSigned[] =
    "%s: others may write to it (%s); only packages with valid signatures are installed from it";
const char kMsgJournalForeign[] = "%s: not a journal of this program, left as it is";

// Print fmt's text with its arguments to standard error, then "\r\n", and
// flush it. Standard output is flushed first so that the two streams keep
// their order on one terminal.
void Report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Report path with the reason errno gives (kMsgPathReason), keeping errno.
void ReportPathError(const char *path);

#endif
