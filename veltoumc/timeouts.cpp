// The time limits of the download client, read from the environment.
#include "timeouts.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include "download_result.h"
#include "netconn.h"
#include "numparse.h"

namespace {

// A number of seconds from the environment variable var: digits only,
// anything else keeps def.
int32_t env_seconds(const char *var, int32_t def) {
    const char *env = getenv(var);
    if (env && *env) {
        const char *end = nullptr;
        int32_t v = 0;
        if (env[0] >= '0' && env[0] <= '9' && parse_int32(env, &v, &end) && *end == 0 && v >= 0)
            return v;
    }
    return def;
}

// The deadline's fixed part in milliseconds, 0 for none.
long long deadline_base_ms() {
    static const long long ms =
        static_cast<long long>(env_seconds("VELTOUMC_DEADLINE", kDefaultDeadlineSeconds)) * 1000;
    return ms;
}

}  // namespace

int idle_timeout_ms(void) {
    static const int ms = [] {
        int32_t secs = env_seconds("VELTOUMC_TIMEOUT", kDefaultTimeoutSeconds);
        if (secs == 0) return -1;
        return secs > INT_MAX / 1000 ? INT_MAX : secs * 1000;
    }();
    return ms;
}

long long deadline_for(long long start, long long bytes) {
    if (deadline_base_ms() == 0) return 0;
    return start + deadline_base_ms() + bytes * 1000 / kDeadlineFloorRate;
}

void note_deadline(const t_conn *c, t_dl_cause *cause, int r) {
    if (c->deadline_hit) cause_set(cause, r, "not done within the deadline");
}
