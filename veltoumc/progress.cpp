// The progress display of the download client: the text of the last update
// is taken back with as many backspaces before the next one is printed.
#include "progress.h"

#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "netconn.h"

namespace {

enum { kFlushEveryMs = 100 };

int last_len;             // characters of progress text now standing on the line
long long last_flush_ms;  // when the progress last flushed standard output
bool flushed_once;

}  // namespace

void download_update_callback(int done, int total) {
    char back[64];
    int room = static_cast<int>(sizeof back) - 1;
    int n = last_len < room ? last_len : room;
    memset(back, '\b', static_cast<size_t>(n));
    back[n] = 0;
    print_message("%s", back);
    if (done == -1) {
        last_len = 0;
    } else if (total == -1 || total == 0) {
        // A length of 0 gives no percentage: shown as unknown.
        last_len = print_message("%dk", done / 1024);
    } else {
        long long pct = static_cast<long long>(done) * 100 / total;
        last_len = print_message("%dk / %dk (%lld%%)", done / 1024, total / 1024, pct);
    }
    // The same bytes go out, but a fast transfer does not pay one write per
    // update: standard output is flushed at most every kFlushEveryMs, and
    // always when the display ends.
    long long now = monotonic_ms();
    if (done == -1 || !flushed_once || now - last_flush_ms >= kFlushEveryMs) {
        fflush(stdout);
        last_flush_ms = now;
        flushed_once = done != -1;
    }
}
