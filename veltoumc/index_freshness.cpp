#include "index_freshness.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "atomicfile.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "messages.h"
#include "numparse.h"
#include "texts.h"
#include "writers.h"

namespace {

const size_t kMaxFileBytes = 4096;
const char kTimestampKey[] = "timestamp=";

// What the index time file of a mirror says.
enum { kTimeNone = 0, kTimeKnown = 1, kTimeRefused = 2 };

// Read the newest accepted time from the file at path into *seconds.
// Returns kTimeNone (no file), kTimeKnown, or kTimeRefused after the error.
int read_index_time(const char *path, int64_t *seconds) {
    // O_NOFOLLOW and the owner test: a file others planted or can change
    // could hold back every update (a time far ahead) or let an old index
    // in (a time long past).
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) return kTimeNone;
    // A link gives ELOOP (FreeBSD: EMLINK).
    bool link = !fd.valid() && (errno == ELOOP || errno == EMLINK);
    if (!fd.valid() && !link) {
        print_error(kLevelError, TXT_CANNOT_READ, path, strerror(errno));
        return kTimeRefused;
    }
    struct stat st;
    if (link || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || others_may_write(&st)) {
        print_error(kLevelError, TXT_INDEX_TIME_REFUSED, path);
        return kTimeRefused;
    }
    char text[kMaxFileBytes + 1];
    ssize_t n = read_full(fd.get(), text, kMaxFileBytes);
    if (n < 0) {
        print_error(kLevelError, TXT_CANNOT_READ, path, strerror(errno));
        return kTimeRefused;
    }
    text[n] = '\0';
    const size_t key_len = sizeof kTimestampKey - 1;
    for (const char *line = text; line;) {
        if (strncmp(line, kTimestampKey, key_len) == 0 &&
            parse_digits63(line + key_len, seconds, nullptr))
            return kTimeKnown;
        const char *end = strchr(line, '\n');
        line = end ? end + 1 : nullptr;
    }
    print_error(kLevelError, TXT_INDEX_TIME_DAMAGED, path);
    return kTimeRefused;
}

// Replace the file at path with the record of trust's index. Returns 0, or
// -1 after the error.
int write_index_time(const char *path, const t_index_trust *trust) {
    char date[64], text[256];
    format_utc(trust->timestamp, date, sizeof date);
    int n = snprintf(text, sizeof text, TXT_INDEX_TIME_TEXT,
                     static_cast<long long>(trust->timestamp), date, trust->key_id);
    // What a run killed while writing it left beside it goes first.
    new_file_sweep(path);
    if (n < 0 || replace_file_atomic(path, text, static_cast<size_t>(n), 0644) != 0) {
        print_error(kLevelError, TXT_CANNOT_WRITE, path, strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

void format_utc(int64_t seconds, char *out, size_t size) {
    struct tm tm;
    time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds || !gmtime_r(&t, &tm) ||
        strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        snprintf(out, size, "%lld", static_cast<long long>(seconds));
}

int check_index_freshness(const char *dir, const t_index_trust *trust, bool record) {
    char path[1100];
    if (!join_path(path, sizeof path, dir, kIndexTimeFile)) {
        print_error(kLevelError, TXT_CANNOT_READ, dir, strerror(ENAMETOOLONG));
        return kFreshRefused;
    }
    int64_t accepted = 0;
    int known = read_index_time(path, &accepted);
    if (known == kTimeRefused) return kFreshRefused;
    char then[64], now[64];
    format_utc(accepted, then, sizeof then);
    if (!trust->is_signed) {
        if (known == kTimeKnown)
            print_error(kLevelWarning, TXT_INDEX_UNSIGNED_AFTER_SIGNED, trust->url, then);
        return kFreshOk;
    }
    if (known == kTimeKnown && trust->timestamp < accepted) {
        format_utc(trust->timestamp, now, sizeof now);
        print_error(kLevelError, TXT_INDEX_STALE, now, then);
        return kFreshRefused;
    }
    if (!record || (known == kTimeKnown && trust->timestamp == accepted)) return kFreshOk;
    return write_index_time(path, trust) == 0 ? kFreshOk : kFreshNotRecorded;
}
