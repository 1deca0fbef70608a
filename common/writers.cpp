/*
 * Turns a stat the caller has already filled into a verdict or message text.
 */
#include "writers.h"

#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

bool others_may_write(const struct stat *st) {
    // Mode 0775 gives true here even when root owns the file.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
    return st->st_uid != geteuid() && st->st_uid != 0;
}

void describe_mode_and_owner(const struct stat *st, char *out, size_t size) {
    struct passwd entry, *found = nullptr;
    char buf[1024];
    unsigned mode = static_cast<unsigned>(st->st_mode & 07777);
    // An unknown uid can return 0 with found null; that, or an entry too big for buf, prints the
    // number.
    if (getpwuid_r(st->st_uid, &entry, buf, sizeof buf, &found) == 0 && found)
        snprintf(out, size, "mode %04o, owner %s", mode, found->pw_name);
    else
        snprintf(out, size, "mode %04o, owner %u", mode, static_cast<unsigned>(st->st_uid));
}
