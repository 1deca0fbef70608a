// The four setting lines of the update script: read from an old script,
// written into a new one made from the package's template.
#ifndef VELTO_INSTALL_SETTINGS_H
#define VELTO_INSTALL_SETTINGS_H

enum { kSettingSize = 512 };  // each field holds at most 511 characters

// The values of the script's setting lines; an empty field: not given.
struct t_update_settings {
    char authfile[kSettingSize];   // path of the auth file
    char server[kSettingSize];     // host of the update server
    char veltodir[kSettingSize];   // installation directory
    char mirrordir[kSettingSize];  // mirror directory
};

// Copy the value at src into dst (kSettingSize bytes): up to the end of
// the string, a white-space character or "#", cut at 511 characters.
void copy_word(const char *src, char *dst);

// Clear settings, then read the setting lines of dir + "update" (dir ends
// in "/"). Returns 0 when the script was read to its end (keys may be
// missing), -1 without a message when it cannot be opened or read.
int get_update_settings(const char *dir, t_update_settings *settings);

// Write installdir + "update" from templatedir + "update" (templatedir ends
// in "/" or is empty), its setting lines filled in from settings and
// installdir, mode 0755: written beside the old script and renamed over it
// when whole. Returns 0, or -1 after printing "failed" and the reason; the
// old script is then unchanged.
int put_update_settings(const char *templatedir, const char *installdir,
                        const t_update_settings *settings);

#endif
