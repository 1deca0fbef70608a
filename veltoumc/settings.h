// veltoumc: the settings of one run, their defaults and the two message
// routines. The ground floor of the mirror creator: every unit may include
// it; it uses only the C library and common/.
#ifndef VELTO_VELTOUMC_SETTINGS_H
#define VELTO_VELTOUMC_SETTINGS_H

// The settings of one run. Texts hold at most their width - 1 characters.
struct t_setup {
    char query;    // list the server's packages only
    char verbose;  // detailed listing in query mode
    char quiet;    // no progress messages
    char check;    // only tell what would be downloaded
    char readfrom[1024];
    char user[512];
    char password[512];
    char server[1024];       // host of the update server (after the split)
    char server_path[1024];  // path of the directory holding admin.ver
    char authfile[512];
    char pubkey[1024];        // minisign public-key file (--pubkey), or empty
    char current_path[1024];  // value of %CurrentPath%, ends in "/"
    char current_disk[1024];  // value of %CurrentDisk%, ends in "/"
    char server_scheme;       // kScheme* of the server setting (after the split)
    char cacert[1024];        // CA file trusted for https://, empty: the system's store
    char proxy[1024];         // proxy URL given as an option, over the environment's
    char noproxy;             // no proxy at all, whatever the environment says
};

// URL schemes: the server setting's and a package URL's.
enum { kSchemeHttp = 0, kSchemeHttps = 1, kSchemeOther = 2 };

extern t_setup setup;   // the settings of this run
extern char show_help;  // set by the switch "help"
extern int be_quiet;    // print_message is silent while set

enum { kLevelWarning = 0, kLevelError = 1, kLevelFatal = 2 };

// Write "<level word>: <message>\n" to standard error and flush it; a level
// outside kLevel* reads as an error. The message is cut at 1023 characters.
// Returns the number of characters written, negative when standard error
// cannot be written.
int print_error(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Write the message unchanged to standard output (no flush), unless
// be_quiet is set. The message is cut at 1023 characters. Returns the
// number of characters written (0 while quiet or when standard output
// cannot be written).
int print_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Put the defaults into setup before the options are parsed. Returns
// nothing; never fails.
void set_default_setup(void);

#endif
