#include "retry.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "tcpsocket.h"

t_retry retry_start(long long limit_ms, int first_pause_ms) {
    t_retry r;
    r.made = 0;
    r.until_ms = limit_ms > 0 ? monotonic_ms() + limit_ms : 0;
    r.first_pause_ms = first_pause_ms > 0 ? first_pause_ms : 0;
    // Hosts whose runs began in the same second must not draw the same
    // jitter: the process id and the clock's milliseconds go into it.
    r.seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(monotonic_ms());
    return r;
}

int retry_next_pause(t_retry *r, int allowed) {
    if (r->made >= allowed) return -1;
    long long pause = r->first_pause_ms;
    for (int i = 0; i < r->made && pause < kMaxRetryPauseMs; i++)
        pause *= 2;
    if (pause > kMaxRetryPauseMs) pause = kMaxRetryPauseMs;
    if (pause > 1) pause += rand_r(&r->seed) % (pause / 2 + 1);
    if (r->until_ms != 0 && monotonic_ms() + pause > r->until_ms) return -1;
    return static_cast<int>(pause);
}

void retry_pause(t_retry *r, int ms) {
    r->made++;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    // A signal that is caught does not cut the pause short.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
