// veltoumc: trying a step again after a failure that may pass: no try
// begun past a time limit, a pause before each further one that doubles
// from try to try, with jitter, so that hosts that failed together do not
// all come back together. Uses common/ only (the monotonic clock).
#ifndef VELTO_VELTOUMC_RETRY_H
#define VELTO_VELTOUMC_RETRY_H

// The longest pause between two tries, jitter not counted.
enum { kMaxRetryPauseMs = 30000 };

// The further tries of one step.
struct t_retry {
    int made;            // further tries made so far
    long long until_ms;  // monotonic_ms() after which none begins, 0 for no limit
    int first_pause_ms;  // the pause before the first further try
    unsigned seed;       // of the jitter
};

// The retries of a step whose first try begins now: none begun later than
// limit_ms from now (0: no limit), the first after first_pause_ms. Returns
// them.
t_retry retry_start(long long limit_ms, int first_pause_ms);

// The pause before one more try of a step that may make `allowed` further
// tries in all: first_pause_ms, doubled for each further try made before
// (at most kMaxRetryPauseMs), and up to half as much again at random.
// Returns it in milliseconds, or -1 when no try is left or one begun after
// it would begin past the limit.
int retry_next_pause(t_retry *r, int allowed);

// Wait ms milliseconds (a caught signal does not cut the pause short) and
// count the further try that follows as made.
void retry_pause(t_retry *r, int ms);

#endif
