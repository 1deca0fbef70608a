// veltoumc: how long the client waits: the idle time-out of every wait and
// the deadline of a whole download, as the environment sets them. Uses
// common/ only.
#ifndef VELTO_VELTOUMC_TIMEOUTS_H
#define VELTO_VELTOUMC_TIMEOUTS_H

// Idle time-out of connect and of every receive, in seconds, unless the
// environment variable VELTOUMC_TIMEOUT gives another (0: wait forever).
enum { kDefaultTimeoutSeconds = 300 };

// The whole of one download must be done within VELTOUMC_DEADLINE seconds
// (default below; 0: no deadline) plus the time its body takes at
// kDeadlineFloorRate bytes a second, its announced length or the bytes
// received, whichever is more. Past that it ends like a time-out.
enum { kDefaultDeadlineSeconds = 300, kDeadlineFloorRate = 16384 };

// The time limits of a run.
struct t_timeouts {
    int idle_ms;            // longest wait for one step, for poll(); -1 for none
    long long deadline_ms;  // the fixed part of a download's deadline, 0 for none
};

// The time limits VELTOUMC_TIMEOUT and VELTOUMC_DEADLINE set, each at its
// default when unset or not all digits. Returns them.
t_timeouts timeouts_from_env(void);

// The deadline, in monotonic_ms() time, of a download begun at start whose
// body is `bytes` long, under the limits t. Returns it, or 0 for none.
long long deadline_for(const t_timeouts *t, long long start, long long bytes);

#endif
