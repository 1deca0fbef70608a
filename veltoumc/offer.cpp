// The server's offer of the virus database, told to the operator and to the
// update script.
#include "offer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "fileutil.h"
#include "messages.h"
#include "texts.h"

namespace {

// The days from 1970-01-01 to the civil date y-m-d.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The number of exactly `digits` decimal digits at p. Returns -1 when they
// are not there.
int digits_at(const char *p, int digits) {
    int v = 0;
    for (int i = 0; i < digits; i++) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

}  // namespace

const t_nup *newest_database(void) {
    bool base = strcmp(web_base.type, kTypeBase) == 0;
    bool inc = strcmp(web_inc.type, kTypeInc) == 0;
    if (inc && (!base || web_inc.build > web_base.build)) return &web_inc;
    return base ? &web_base : nullptr;
}

int database_age_days(const char *date, long long now_seconds, int *days) {
    int y = digits_at(date, 4), m = digits_at(date + 5, 2), d = digits_at(date + 8, 2);
    if (y < 0 || date[4] != '-' || m < 1 || m > 12 || date[7] != '-' || d < 1 || d > 31 ||
        date[10] != '\0')
        return -1;
    long long today = now_seconds / 86400 - (now_seconds < 0 && now_seconds % 86400 ? 1 : 0);
    long long age = today - days_from_civil(y, m, d);
    *days = age > 0x7fffffff ? 0x7fffffff : age < -0x7fffffff ? -0x7fffffff : static_cast<int>(age);
    return 0;
}

int write_offer(const char *path) {
    char text[sizeof web_base.version + sizeof web_base.date + 64] = "";
    int n = 0;
    if (const t_nup *db = newest_database())
        n = snprintf(text, sizeof text, TXT_OFFER_FILE, db->version, db->build, db->date);
    if (n < 0 || replace_file_atomic(path, text, static_cast<size_t>(n), 0644) != 0) {
        print_error(kLevelError, TXT_CANNOT_WRITE_OFFER, path, strerror(errno));
        return -1;
    }
    return 0;
}

void warn_old_offer(int max_days, long long now_seconds) {
    const t_nup *db = newest_database();
    if (!db || max_days <= 0) return;
    int age = 0;
    if (database_age_days(db->date, now_seconds, &age) != 0)
        print_error(kLevelWarning, TXT_OFFER_UNDATED, db->version, db->date);
    else if (age > max_days)
        print_error(kLevelWarning, TXT_OFFER_OLD, db->version, db->date, age, max_days);
}
