// Keeping a process's memory from other processes of the same user, for a
// program that holds a password: no core file, and on Linux and FreeBSD no
// debugger attached and no /proc reading of its memory either. The only
// unit that makes these platform calls; uses only the C library and the
// system's headers.
#ifndef VELTO_NODUMP_H
#define VELTO_NODUMP_H

// Set RLIMIT_CORE to 0 (a core_pattern that pipes to a program ignores that
// limit, hence the rest), and make the process non-dumpable (Linux
// prctl(PR_SET_DUMPABLE, 0)) or forbid tracing it (FreeBSD
// procctl(PROC_TRACE_CTL)). Programs it starts regain the defaults with
// exec. Returns 0, or -1 when a call failed (the others are still made).
int keep_memory_private(void);

#endif
