// veltoumc: trying a step again after a failure that may pass: at most a
// number of tries, none begun past a time limit, with a pause before each
// further one. Uses common/ only (the monotonic clock).
#ifndef VELTO_VELTOUMC_RETRY_H
#define VELTO_VELTOUMC_RETRY_H

// The tries a step has left.
struct t_retry {
    int tries_left;      // further tries that may be made
    long long until_ms;  // monotonic_ms() after which none begins, 0 for no limit
    int pause_ms;        // pause before each further try
};

// The retries of a step whose first try begins now: tries in all, the first
// included; none begun later than limit_ms from now (0: no limit);
// pause_ms before each. Returns them.
t_retry retry_start(int tries, long long limit_ms, int pause_ms);

// Whether the step is to be tried once more: when a try is left and one
// begun after the pause is still within the limit, pause and return true;
// otherwise return false at once.
bool retry_again(t_retry *r);

#endif
