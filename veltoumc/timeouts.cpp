// The time limits of the download client, read from the environment.
#include "timeouts.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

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

}  // namespace

t_timeouts timeouts_from_env(void) {
    t_timeouts t;
    int32_t idle = env_seconds("VELTOUMC_TIMEOUT", kDefaultTimeoutSeconds);
    t.idle_ms = idle == 0 ? -1 : idle > INT_MAX / 1000 ? INT_MAX : idle * 1000;
    t.deadline_ms =
        static_cast<long long>(env_seconds("VELTOUMC_DEADLINE", kDefaultDeadlineSeconds)) * 1000;
    return t;
}

long long deadline_for(const t_timeouts *t, long long start, long long bytes) {
    if (t->deadline_ms == 0) return 0;
    return start + t->deadline_ms + bytes * 1000 / kDeadlineFloorRate;
}
