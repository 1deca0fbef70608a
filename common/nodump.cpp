#include "nodump.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

namespace {

// Forbid other processes of the user to read this one's memory: through a
// core file, ptrace or /proc/PID/mem. Returns 0, or -1.
int forbid_tracing() {
#if defined(__linux__)
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__FreeBSD__)
    int ctl = PROC_TRACE_CTL_DISABLE;
    return procctl(P_PID, getpid(), PROC_TRACE_CTL, &ctl);
#else
    return 0;
#endif
}

}  // namespace

int keep_memory_private(void) {
    struct rlimit no_core = {0, 0};
    int r = setrlimit(RLIMIT_CORE, &no_core);
    if (forbid_tracing() != 0) r = -1;
    return r;
}
