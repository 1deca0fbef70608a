#include "retry.h"

#include <errno.h>
#include <time.h>

#include "tcpsocket.h"

t_retry retry_start(int tries, long long limit_ms, int pause_ms) {
    t_retry r;
    r.tries_left = tries > 1 ? tries - 1 : 0;
    r.until_ms = limit_ms > 0 ? monotonic_ms() + limit_ms : 0;
    r.pause_ms = pause_ms > 0 ? pause_ms : 0;
    return r;
}

bool retry_again(t_retry *r) {
    if (r->tries_left <= 0) return false;
    if (r->until_ms != 0 && monotonic_ms() + r->pause_ms > r->until_ms) return false;
    r->tries_left--;
    struct timespec pause = {r->pause_ms / 1000, (r->pause_ms % 1000) * 1000000L};
    // A signal that is caught does not cut the pause short.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return true;
}
